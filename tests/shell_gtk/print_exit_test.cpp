// Exit while the print dialog is open, on the GTK back end: the dialog runs a loop of its own that
// holds the main loop, and the exit must still end the application.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/x11.h"
#include "shell/app.h"
#include "shell/asset_source.h"
#include "shell/fixture.h"
#include "shell/gtk/backend.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool print_dialog_shown(const std::string& display) {
  for (const auto& w : qm::testing::top_windows(display))
    if (w.mapped && !w.override_redirect && w.name == "Print") return true;
  return false;
}

TEST(PrintDialog, ExitEndsTheApplicationWhileItIsOpen) {
  // One display for the process: GTK keeps the one it opened until the end.
  static const auto* display = new qm::testing::VirtualDisplay;
  if (!display->ok()) GTEST_SKIP() << "no virtual display (Xvfb) here";
  const fs::path home = fs::path(QM_BINARY_DIR) / "tests" / "shell_gtk" / ("print-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "pages" / "app");
  std::ofstream(home / "pages" / "app" / "index.html") << "<!doctype html><p>A page to print.</p>";
  // GTK and WebKit cut off from the session's services, their files in the test's folder.
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

  Context context = testing::one_window_context("Quillmoor");
  context.assets = std::make_shared<DirectoryAssetSource>(home / "pages");
  auto app = Builder().build(std::move(context), gtk::make_backend());
  ASSERT_TRUE(app) << app.message();

  // Should the exit never end the loop, the test fails rather than hangs.
  std::atomic<bool> ended{false};
  std::thread([&ended] {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    if (!ended) {
      std::fprintf(stderr, "the application did not end while the print dialog was open\n");
      std::_Exit(1);
    }
  }).detach();

  // A person opens the print dialog and, once it is on the screen, the application is told to end.
  std::atomic<bool> shown{false};
  std::thread exiter([&] {
    shown = qm::testing::eventually([&] { return print_dialog_shown(display->name()); }, 60s);
    (*app)->exit(7);
  });
  (*app)->run_on_main([&] { (void)(*app)->backend().print(*(*app)->window("main")); });
  const int code = (*app)->run();
  ended = true;
  exiter.join();
  EXPECT_TRUE(shown) << "the print dialog never showed";
  EXPECT_EQ(code, 7);
  EXPECT_FALSE(print_dialog_shown(display->name()));
  EXPECT_TRUE((*app)->modal_dialogs().empty());
  fs::remove_all(home);
}

}  // namespace
}  // namespace qm::shell
