// One generation through the real window: the application on a virtual display, its WebKitGTK page
// calling "local_ai_generate" with a channel, the records arriving in the page, and the status.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "desktop/x11.h"
#include "local_ai_engine/support.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The checks work on one JSON line that the application prints once its page has finished, so this
// process never touches the engine itself.
TEST(GenerationWindow, TheRealPageStreamsAGeneration) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  // The process id keeps runs at the same time apart; the folder is cleared first because ids get
  // reused.
  const fs::path home = fs::path(QM_BINARY_DIR) / "tests" / "local_ai_engine" / ("home-" + std::to_string(::getpid()));
  fs::remove_all(home);
  for (auto sub : {"config", "data", "cache", "runtime"}) fs::create_directories(home / sub);
  // The XDG base directory specification wants the runtime folder accessible to its owner alone
  // (mode 0700).
  fs::permissions(home / "runtime", fs::perms::owner_all);
  // Has to be the folder the application finds below XDG_DATA_HOME, the same layout as
  // ScopedDataHome::store().
  const fs::path store = home / "data" / "com.quillmoor.quillmoor" / "local-models";
  fs::create_directories(store);
  auto options = local_ai::test::tiny_options();
  options.chat_template = "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
                          "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";
  qm::test::write_tiny_gguf(store / "tiny.gguf", options);

  std::vector<std::string> env{
      "DISPLAY=" + display.name(),
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "NO_AT_BRIDGE=1",
  };
  // dbus-run-session starts a session bus for the command after "--" and ends it with that
  // command.
  Child app({"dbus-run-session", "--", QM_GENERATION_HOST}, env,
            fs::path(QM_BINARY_DIR) / "tests" / "local_ai_engine" / "generation-window.log");
  const std::string line = app.read_line_starting("REPORT ", 90s);
  ASSERT_FALSE(line.empty()) << "the page never reported";
  // Skips the 7 characters of "REPORT ", leaving the JSON.
  const auto report = nlohmann::json::parse(line.substr(7));
  ASSERT_FALSE(report.contains("error")) << report.dump();
  const auto& r = report["report"];
  EXPECT_EQ(r["id"], 1);
  const auto& messages = r["messages"];
  // At least one progress record, one token and the final record.
  ASSERT_GE(messages.size(), 3u) << r.dump();
  EXPECT_EQ(messages[0]["type"], "progress");
  std::string text;
  for (const auto& m : messages)
    if (m["type"] == "token") text += m["text"].get<std::string>();
  // The quotes belong to the generated text, which is five characters long with them.
  EXPECT_EQ(text, "\"yes\"");
  EXPECT_EQ(messages.back()["type"], "done");
  EXPECT_EQ(messages.back()["finish"], "stop");
  EXPECT_EQ(messages.back()["completionTokens"], 5);
  // On a slow machine heartbeats ("queued", "loading": counts 0) come first; the prompt's own progress
  // carries its size.
  const auto prompt = std::find_if(messages.begin(), messages.end(),
                                   [](const auto& m) { return m["type"] == "progress" && m["stage"] == "prompt"; });
  // Has to stop the test here, since the next line dereferences the iterator.
  ASSERT_NE(prompt, messages.end()) << r.dump();
  EXPECT_EQ(messages.back()["promptTokens"], (*prompt)["total"]);
  EXPECT_EQ(r["missing"], "model file not installed: nope.gguf");
  EXPECT_EQ(r["cancel"], nullptr);
  EXPECT_EQ(r["status"]["loadedModel"], "tiny.gguf");
  EXPECT_EQ(r["status"]["busy"], false);
  EXPECT_EQ(r["status"]["backend"], "cpu");
  EXPECT_EQ(r["status"]["resident"][0]["slot"], "text");

  // Reporting does not end the application, so it is killed, as a group because the host runs
  // below dbus-run-session. The wait comes before the folder is removed, while nothing should
  // still be writing there.
  app.kill_group();
  app.wait(10s);
  fs::remove_all(home);
}

}  // namespace
}  // namespace qm::testing
