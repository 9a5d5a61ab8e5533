// The application ended from outside, as Linux ends programs: SIGTERM, SIGINT and SIGHUP end it
// through its own exit (what the page left unsaved is saved, the message box it left open does not
// hold it, the helper job it runs is gone with everything the job started, the log names the
// signal, exit code 0), and a second signal while that exit runs ends it at once with 128 + the
// signal's number.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop_fixture.h"
#include "job_process/helpers.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using job_process::testing::Watch;

class ExitSignals : public ApiPage {
 protected:
  // The application's own process (running `exe`), not the session bus wrapper it runs under.
  static pid_t app_pid(const Child& app, const fs::path& exe) {
    pid_t found = 0;
    eventually(
        [&] {
          std::error_code ec;
          for (fs::directory_iterator it("/proc", ec), end; !ec && it != end && !found; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (job_process::testing::proc_parent(pid) == app.pid() && fs::equivalent(it->path() / "exe", exe, ec))
              found = pid;
          }
          return found != 0;
        },
        60s);
    return found;
  }

  // A helper job that ignores the polite signals, with a child of its own in its process group;
  // both process ids once it runs.
  std::vector<pid_t> start_job(Child& app) {
    const fs::path helper = home_ / "helper" / "stubborn-job";
    job_process::testing::write_script(helper,
                                       "#!/bin/sh\n"
                                       "trap '' TERM INT HUP\n"
                                       "sleep 100000 &\n"
                                       "echo \"$$ $!\"\n"
                                       "wait\n");
    app.write_line("job " + helper.string());
    const std::string line = app.read_line_starting("JOB ", 60s);
    std::istringstream in(line.substr(std::min<size_t>(4, line.size())));
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    EXPECT_EQ(pids.size(), 2u) << line;
    return pids;
  }

  std::string log_text() const {
    std::ifstream in(home_ / "data" / "com.quillmoor.quillmoor" / "logs" / "quillmoor.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }
};

struct SignalCase {
  int sig;
  const char* name;
};

class EachExitSignal : public ExitSignals, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(EachExitSignal, EndsTheApplicationThroughItsOwnExitWithNothingLostOrLeftRunning) {
  const SignalCase c = GetParam();
  auto app = start_page(std::string("exit-signal-") + c.name + ".log");
  const pid_t pid = app_pid(*app, QM_PROBE);
  ASSERT_GT(pid, 0);
  const std::vector<pid_t> job = start_job(*app);
  ASSERT_EQ(job.size(), 2u);
  Watch watch(job);
  ASSERT_TRUE(watch.all_alive_now());

  ask(*app, {{"step", "unsaved"}, {"store", "signal-store.json"}, {"vault", "signal.vault"}, {"value", c.name},
             {"dialog", "Left open"}});
  json unsaved = next_report(*app, "unsaved");
  ASSERT_TRUE(unsaved.is_object()) << "the page never changed its store and vault";
  ASSERT_FALSE(unsaved.contains("error")) << unsaved.dump();
  ASSERT_TRUE(window_shown("Left open")) << "no message box on the screen";
  const fs::path data = home_ / "data" / "com.quillmoor.quillmoor";
  // Nothing saved yet: the store waits an hour, the vault for the page's own save.
  ASSERT_FALSE(fs::exists(data / "signal-store.json"));
  ASSERT_FALSE(fs::exists(data / "signal.vault"));

  ASSERT_EQ(::kill(pid, c.sig), 0);
  EXPECT_EQ(app->wait(60s), 0);

  std::ifstream in(data / "signal-store.json");
  json saved = json::parse(in, nullptr, false);
  EXPECT_EQ(saved, json({{"kept", c.name}}));
  EXPECT_GT(fs::file_size(data / "signal.vault"), 0u);
  EXPECT_TRUE(watch.still_running().empty()) << "the helper job outlived the application";
  watch.kill_survivors();
  EXPECT_EQ(count(log_text(), std::string(" INFO quill_moor_lib ending on ") + c.name + "\n"), 1u) << log_text();
}

// The application itself, started as a person starts it, with its own page.
TEST_F(ExitSignals, TheApplicationItselfEndsOnSigtermWithCodeZeroAndSaysSo) {
  auto app = start(QM_EXE, "exit-signal-quillmoor.log");
  ASSERT_TRUE(splash_closed_and_main_shown()) << "the page never closed the splash screen";
  const pid_t pid = app_pid(*app, QM_EXE);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(app->wait(60s), 0);
  EXPECT_EQ(count(log_text(), " INFO quill_moor_lib ending on SIGTERM\n"), 1u) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Signals, EachExitSignal,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"},
                                           SignalCase{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C twice: the second ends the process while its clean-up is still running (here held for
// good), with 130, and the helper job and its child are gone all the same.
TEST_F(ExitSignals, ASecondSignalDuringTheCleanUpEndsTheProcessAtOnce) {
  auto app = start_page("exit-signal-twice.log");
  const pid_t pid = app_pid(*app, QM_PROBE);
  ASSERT_GT(pid, 0);
  const std::vector<pid_t> job = start_job(*app);
  ASSERT_EQ(job.size(), 2u);
  Watch watch(job);
  app->write_line("hold-exit");
  ASSERT_EQ(app->read_line_starting("HOLD-EXIT ", 60s), "HOLD-EXIT set");

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_EQ(app->read_line_starting("CLEANUP ", 60s), "CLEANUP held") << "the clean-up never began";
  // The held step comes before the one that stops the tracked children.
  ASSERT_TRUE(watch.all_alive_now());
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(app->wait(60s), 130);

  EXPECT_TRUE(watch.still_running().empty()) << "the helper job outlived the application";
  watch.kill_survivors();
  EXPECT_EQ(count(log_text(), " INFO quill_moor_lib ending on SIGINT\n"), 1u) << log_text();
}

}  // namespace
}  // namespace qm::testing
