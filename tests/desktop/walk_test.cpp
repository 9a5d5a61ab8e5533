// Every command key the shipped access table grants, called from the application's own page of
// window "main" on the desktop start as it is (every plugin registered by the start itself, the
// real access check), on the in-memory back end with the XDG folders in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "lib/desktop.h"
#include "permissions/table.h"
#include "shell/headless.h"
#include "support/plugin_app.h"

namespace qm::lib {
namespace {

using nlohmann::json;

// Keys whose empty call would act on the world outside the test: each gets a call its plugin
// refuses before acting. "x-qm-args" that is no JSON makes a plugin refuse while reading its
// arguments, after it has claimed the command.
struct RefusedCall {
  std::optional<json> args;  // a JSON call with these arguments; none: bytes with unreadable "x-qm-args"
};
const std::map<std::string, RefusedCall>& refused_calls() {
  static const std::map<std::string, RefusedCall> calls = {
      // With no code the application ends with 0.
      {"plugin:process|exit", {json{{"code", "now"}}}},
      // With no arguments it fetches the configured release manifest.
      {"plugin:updater|check", {}},
      // The desktop's dialogs are GTK's own, whatever the back end: they would open and wait.
      {"plugin:dialog|open", {}},
      {"plugin:dialog|save", {}},
      {"plugin:dialog|message", {}},
      // These reach the session bus (and show an empty notification).
      {"plugin:notification|notify", {}},
      {"plugin:notification|show", {}},
      {"plugin:notification|batch", {}},
      {"plugin:notification|cancel", {}},
      {"plugin:notification|remove_active", {}},
  };
  return calls;
}

// "plugin:process|restart" takes no arguments and nothing refuses it: answered, it replaces this
// process at the exit. It is left out here; tests/process calls it through the same plugin with
// an exec that records instead of replacing.
constexpr std::string_view kLeftOut = "plugin:process|restart";

class DesktopWalk : public test::PluginAppTest {
 protected:
  void SetUp() override {
    PluginAppTest::SetUp();
    for (auto sub : {"config", "data", "cache", "runtime"}) std::filesystem::create_directories(tmp_ / sub);
    std::filesystem::permissions(tmp_ / "runtime", std::filesystem::perms::owner_all);
  }
};

TEST_F(DesktopWalk, EveryGrantedKeyIsAnsweredByItsPlugin) {
  const auto& allowed = permissions::compiled_table().allowed;
  ASSERT_TRUE(allowed.contains(std::string(kLeftOut)));
  for (const auto& [key, call] : refused_calls()) ASSERT_TRUE(allowed.contains(key)) << key;

  shell::headless::Backend* loop = nullptr;
  size_t walked = 0;
  bool process_plugin = false;
  DesktopOptions options;
  options.backend = [&] {
    auto backend = std::make_unique<shell::headless::Backend>();
    loop = backend.get();
    return backend;
  };
  options.on_built = [&](shell::App& app) {
    process_plugin = app.plugin("process") != nullptr;
    for (const auto& [key, entries] : allowed) {
      if (key == kLeftOut) continue;
      ++walked;
      shell::headless::CallPtr call;
      auto refused = refused_calls().find(key);
      if (refused == refused_calls().end()) {
        call = loop->page("main").invoke(key, "{}");
      } else if (refused->second.args) {
        call = loop->page("main").invoke(key, refused->second.args->dump());
      } else {
        call = loop->page("main").invoke_raw(key, "", {{"x-qm-args", "%7B"}});
      }
      // A failure here still lets the loop below end: the walk stops and the tray's quit follows.
      if (!loop->pump_until([&] { return call->done; }, std::chrono::seconds(60))) {
        ADD_FAILURE() << key << " got no answer";
        break;
      }
      const std::string error = call->error();
      EXPECT_NE(error, "Command " + key + " not found") << key;
      EXPECT_NE(error, "Command " + key + " not allowed by ACL") << key;
      EXPECT_FALSE(error.starts_with("Command ")) << key << ": " << error;
      if (refused != refused_calls().end()) {
        EXPECT_FALSE(call->ok()) << key << " was not refused";
      }
    }
    static_cast<shell::headless::HeadlessTray*>(app.tray("main").get())->click("tray-quit");
  };
  EXPECT_EQ(start_desktop({"quillmoor"}, options), 0);
  EXPECT_TRUE(process_plugin);
  EXPECT_EQ(walked + 1, allowed.size());
  EXPECT_EQ(allowed.size(), 167u);
}

}  // namespace
}  // namespace qm::lib
