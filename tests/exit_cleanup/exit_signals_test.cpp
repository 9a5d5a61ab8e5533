// SIGTERM on the in-memory back end: a signal that comes while the application starts is held
// until its loop runs, then ends it through the same exit as its own quit (the clean-up runs, the
// log names the signal) with code 0; one that was ignored from the start stays ignored. One signal per process: a second one would end this test
// binary at once, as it ends the application.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "lib/desktop.h"
#include "lib/exit_cleanup.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

namespace qm::lib {
namespace {

namespace fs = std::filesystem;

TEST(ExitSignals, ASignalDuringTheStartEndsTheApplicationThroughItsOwnExit) {
  test::TempDir dir{"qm-exit-signals"};
  for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                           {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "runtime"}}) {
    fs::create_directories(dir / sub);
    ::setenv(name, (dir / sub).c_str(), 1);
  }
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  ::signal(SIGTERM, SIG_DFL);  // as a person's terminal starts the application, whatever ran this test
  ::signal(SIGHUP, SIG_IGN);   // as nohup starts it
  log::Capture capture;
  std::atomic<int> cleaned{0};

  DesktopOptions options;
  options.backend = [] { return std::make_unique<shell::headless::Backend>(); };
  struct sigaction hup {}, term {};
  options.on_built = [&](shell::App&) {
    ::sigaction(SIGHUP, nullptr, &hup);
    ::sigaction(SIGTERM, nullptr, &term);
    // In place of the training's step, which the start has just filled.
    set_exit_step(ExitStep::stop_lora_training, [&] { ++cleaned; });
    ASSERT_EQ(::raise(SIGTERM), 0);
  };
  EXPECT_EQ(start_desktop({"quillmoor"}, options), 0);
  reset_exit_steps();

  EXPECT_EQ(cleaned.load(), 1);
  EXPECT_EQ(hup.sa_handler, SIG_IGN) << "a signal ignored from the start stays ignored";
  EXPECT_NE(term.sa_handler, SIG_DFL);
  std::vector<std::string> endings;
  for (const auto& message : capture.messages(log::Level::info, log::kLib))
    if (message.starts_with("ending on ")) endings.push_back(message);
  EXPECT_EQ(endings, std::vector<std::string>{"ending on SIGTERM"});
}

}  // namespace
}  // namespace qm::lib
