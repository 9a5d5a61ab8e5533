// The real desktop application on a virtual display: windows, splash screen, the command bridge in
// both directions through WebKitGTK, the tray menu's actions, and a screenshot of what a person
// sees.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "desktop/desktop_fixture.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(Desktop, TheApplicationStartsWithTheSplashAndThePageRevealsMain) {
  auto app = start(QM_EXE, "quillmoor.log");
  ASSERT_TRUE(splash_closed_and_main_shown()) << "the page never closed the splash screen";
  // The main page's status line turns green once the native side answered "close_splashscreen".
  EXPECT_TRUE(eventually(
      [&] {
        Rgb p = screenshot(display_.name()).at(40, 110);
        return p.r == 0x2e && p.g == 0x7d && p.b == 0x32;
      },
      60s))
      << "the page did not show that the bridge answered";
  auto shot = screenshot(display_.name());
  ASSERT_TRUE(shot.save_png(fs::path(QM_BINARY_DIR) / "tests" / "desktop" / "quillmoor.png"));
  // Both windows paint the configured grey where the page does not draw.
  Rgb grey = shot.at(700, 500);
  EXPECT_EQ(grey.r, 85);
  EXPECT_EQ(grey.g, 85);
  EXPECT_EQ(grey.b, 85);
  // The log a person reads is in the page's log folder, at the default level.
  const fs::path log_file = home_ / "data" / "com.quillmoor.quillmoor" / "logs" / "quillmoor.log";
  std::ifstream in(log_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" INFO quill_moor_lib Quillmoor starting, logging at INFO to " + log_file.string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(" DEBUG "), std::string::npos) << text;
  // The CPU kernels chosen for this processor, and why, follow the first line.
  EXPECT_NE(text.find(" INFO quill_moor_lib::ggml_kit CPU kernels: "), std::string::npos) << text;
}

TEST_F(Desktop, WithoutADisplayTheStartFailsWithCodeOne) {
  std::vector<std::string> env{"HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
                               "PATH=/usr/local/bin:/usr/bin:/bin"};
  fs::path log = fs::path(QM_BINARY_DIR) / "tests" / "desktop" / "no-display.log";
  Child app({QM_EXE}, env, log);
  EXPECT_EQ(app.wait(60s), 1);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("fatal: error while running the application: cannot open the display\n"), std::string::npos)
      << text;
}

TEST_F(Desktop, TheBridgeCarriesCallsRepliesEventsAndChannelsThroughTheWebView) {
  auto app = start(QM_PROBE, "probe.log");
  std::string line = app->read_line_starting("REPORT ", 120s);
  ASSERT_FALSE(line.empty()) << "the probe page never reported";
  auto report = nlohmann::json::parse(line.substr(7));
  ASSERT_FALSE(report.contains("error")) << report.dump();
  const auto& r = report["report"];
  EXPECT_EQ(r["bridge"], true);
  EXPECT_EQ(r["stream"], 3);
  EXPECT_EQ(r["messages"], nlohmann::json::parse(
                               R"([{"type":"token","i":0},{"type":"token","i":1},{"type":"token","i":2},{"type":"done"}])"));
  EXPECT_EQ(r["events"], nlohmann::json::parse(R"([{"from":"native","text":"</script>\u2028"}])"));
  EXPECT_EQ(r["bytes"], nlohmann::json::parse("[255,3,2,1,5]"));
  EXPECT_EQ(r["unknown"]["rejected"], "Command no_such_command not found");
  EXPECT_EQ(r["foreign"]["status"], 400) << r["foreign"].dump();
  EXPECT_EQ(r["foreign"]["body"], "Command close_splashscreen not allowed by ACL");
  EXPECT_EQ(r["close"]["answered"], nullptr);

  ASSERT_TRUE(splash_closed_and_main_shown());
  EXPECT_TRUE(eventually([&] { return screenshot(display_.name()).at(100, 100).g == 0x7d; }, 60s))
      << "the probe page did not paint its result";
  ASSERT_TRUE(screenshot(display_.name()).save_png(fs::path(QM_BINARY_DIR) / "tests" / "desktop" / "probe.png"));

  // Closing "main" only hides it; the tray's "Open Window" brings it back.
  app->write_line("close-main");
  EXPECT_EQ(app->read_line_starting("MAIN ", 60s), "MAIN hidden");
  EXPECT_TRUE(eventually([&] { auto w = find_windows(display_.name()); return w.main && !w.main->mapped; }, 60s));
  app->write_line("open-window");
  EXPECT_TRUE(eventually([&] { auto w = find_windows(display_.name()); return w.main && w.main->mapped; }, 60s));

  // "Quit Quillmoor" ends the process with 0.
  app->write_line("quit");
  EXPECT_EQ(app->wait(60s), 0);
}

}  // namespace
}  // namespace qm::testing
