// The desktop start in its order, run whole on the in-memory back end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "asset_protocol/asset_protocol.h"
#include "file_scope/scope.h"
#include "lib/desktop.h"
#include "lib/states.h"
#include "shell/headless.h"

namespace qm::lib {
namespace {

TEST(DesktopStart, BuildsTheShellInItsOrderAndRunsUntilQuit) {
  // Folders of its own: nothing of another run (or a running instance) is found.
  namespace fs = std::filesystem;
  fs::path home = fs::path(QM_BINARY_DIR) / "tests" / "desktop" / ("start-" + std::to_string(::getpid()));
  fs::remove_all(home);
  for (auto sub : {"config", "data", "cache", "runtime"}) fs::create_directories(home / sub);
  fs::permissions(home / "runtime", fs::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);

  std::vector<std::string> states, plugins, windows;
  std::optional<shell::Menu> tray_menu, app_menu;
  bool splash_visible = false, main_visible = true;
  DesktopOptions options;
  options.backend = [] { return std::make_unique<shell::headless::Backend>(); };
  options.on_built = [&](shell::App& app) {
    states = app.states().order();
    plugins = app.plugin_names();
    for (const auto& w : app.windows()) windows.push_back(w->label());
    splash_visible = app.window("splashscreen")->is_visible();
    main_visible = app.window("main")->is_visible();
    if (auto tray = app.tray("main")) tray_menu = tray->menu();
    app_menu = app.app_menu();
    // The tray's quit item ends the loop.
    static_cast<shell::headless::HeadlessTray*>(app.tray("main").get())->click("tray-quit");
  };
  EXPECT_EQ(start_desktop({"quillmoor"}, options), 0);

  // Every state registered once, in the start's order: the streamed-media state, the asset scheme's
  // scope beside it, the opened files, the fourteen engine and service states, then the file-system
  // scope that the file-system plugin adds when the shell is built.
  const std::vector<std::string> expected_states{
      typeid(stream_protocol::StreamState).name(),
      typeid(asset_protocol::AssetScope).name(),
      typeid(open_files::OpenedFiles).name(),
      typeid(local_ai::LocalAiState).name(),
      typeid(local_ai::pool::PoolState).name(),
      typeid(local_stt::LocalSttState).name(),
      typeid(local_tts::LocalTtsState).name(),
      typeid(local_image::LocalImageState).name(),
      typeid(local_ocr::LocalOcrState).name(),
      typeid(local_mesh::LocalMeshState).name(),
      typeid(local_media::LocalMediaState).name(),
      typeid(local_media::train::LoraTrainState).name(),
      typeid(mcp::McpState).name(),
      typeid(plugins::PluginBridgeState).name(),
      typeid(home_server::HomeServerState).name(),
      typeid(tavik_python::TavikPythonState).name(),
      typeid(python_job::PythonJobState).name(),
      typeid(file_scope::FsScope).name(),
  };
  EXPECT_EQ(states, expected_states);
  // The eighteen shell plugins in their order, then the scope persistence the set-up adds.
  const std::vector<std::string> expected_plugins{
      "single-instance", "stronghold",        "opener",        "deep-link",    "attribution", "review",
      "websocket",       "store",             "shell",         "fs",           "dialog",      "clipboard-manager",
      "vivozoz-share",   "notification",      "http",          "os",           "process",     "updater",
      "persisted-scope",
  };
  EXPECT_EQ(plugins, expected_plugins);
  EXPECT_EQ(windows, (std::vector<std::string>{"splashscreen", "main"}));
  EXPECT_TRUE(splash_visible);
  EXPECT_FALSE(main_visible);
  ASSERT_TRUE(tray_menu);
  ASSERT_EQ(tray_menu->items.size(), 2u);
  EXPECT_EQ(tray_menu->items[0].text, "Open Window");
  EXPECT_EQ(tray_menu->items[1].text, "Quit Quillmoor");
  ASSERT_TRUE(app_menu);
  EXPECT_TRUE(app_menu->items.empty());
  fs::remove_all(home);
}

}  // namespace
}  // namespace qm::lib
