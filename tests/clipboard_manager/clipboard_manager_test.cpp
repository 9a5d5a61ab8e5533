// The clipboard plugin on GTK's real clipboard (a virtual display of the test's own), as the page
// calls it: what it writes another X client reads, what it reads is what the clipboard holds.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "clipboard_manager/outside_reader.h"
#include "desktop/gtk_dialogs.h"
#include "desktop/x11.h"
#include "permissions/shell_acl.h"
#include "permissions/table.h"
#include "plugins/clipboard_manager/clipboard_manager.h"
#include "shell/fixture.h"

namespace qm::plugins::clipboard_manager {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display().ok()) GTEST_SKIP() << "no virtual display (Xvfb) here";
    scratch_ = fs::path(QM_BINARY_DIR) / "tests" / "clipboard_manager" / ("run-" + std::to_string(::getpid()));
    fs::create_directories(scratch_);
    ASSERT_TRUE(testing::start_isolated_gtk(display(), scratch_));
    shell::Builder builder;
    // Admitted as a grant would admit them: the application's pages have none.
    builder.plugin(make_plugin()).acl(
        [](std::string_view, const shell::Caller&) { return std::optional(shell::CommandScopes{}); });
    h_ = shell::testing::build(std::move(builder));
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // One display for every test: GTK keeps the display it started on until the process ends.
  static const testing::VirtualDisplay& display() {
    static const auto* display = new testing::VirtualDisplay;
    return *display;
  }

  void pump() {
    h_.loop->pump();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  shell::headless::CallPtr call(const std::string& command, const json& args = json::object()) {
    auto c = h_.page("main").invoke("plugin:clipboard-manager|" + command, args.dump());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!c->done && std::chrono::steady_clock::now() < deadline) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(c->done) << command << " was never answered";
    return c;
  }

  // The clipboard's content in `target` as another X client gets it; the owner is this process, so
  // GTK answers from its loop meanwhile.
  std::string read_from_outside(const char* target) {
    return read_clipboard_as_another_client(display().name(), target, [this] { pump(); });
  }

  fs::path scratch_;
  shell::testing::Harness h_;
};

TEST_F(Clipboard, TextWrittenIsWhatTheDesktopAndThePageRead) {
  const std::string text = "Scene 4 \xe2\x80\x94 the quarry at dawn";
  auto written = call("write_text", {{"text", text}, {"label", "scene"}});
  ASSERT_TRUE(written->ok()) << written->error();
  EXPECT_EQ(written->body, "null");
  EXPECT_EQ(read_from_outside("UTF8_STRING"), text);
  auto read = call("read_text");
  ASSERT_TRUE(read->ok()) << read->error();
  EXPECT_EQ(json::parse(read->body), text);

  // HTML goes out as HTML, with its alternative for those that take text.
  auto html = call("write_html", {{"html", "<b>INT. QUARRY</b>"}, {"altText", "INT. QUARRY"}});
  ASSERT_TRUE(html->ok()) << html->error();
  EXPECT_EQ(read_from_outside("text/html"), "<b>INT. QUARRY</b>");
  EXPECT_EQ(read_from_outside("UTF8_STRING"), "INT. QUARRY");
  EXPECT_EQ(json::parse(call("read_text")->body), "INT. QUARRY");
  ASSERT_TRUE(call("write_html", {{"html", "<i>only</i>"}})->ok());
  EXPECT_EQ(json::parse(call("read_text")->body), "<i>only</i>");

  // Cleared, it holds nothing: the page is told so and the desktop gets no text.
  auto cleared = call("clear");
  ASSERT_TRUE(cleared->ok()) << cleared->error();
  EXPECT_EQ(call("read_text")->error(), "the clipboard holds no text");
  EXPECT_EQ(read_from_outside("UTF8_STRING"), "");
}

TEST_F(Clipboard, BadArgumentsAndWhatThisDesktopCannotDoAreRefusedInASentence) {
  ASSERT_TRUE(call("write_text", {{"text", "kept"}})->ok());
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  const Case refused[] = {
      {"write_text", json::object(), "missing argument `text`"},
      {"write_text", {{"text", 5}}, "argument `text` must be a string"},
      {"write_html", {{"altText", "x"}}, "missing argument `html`"},
      {"write_html", {{"html", "<p>x</p>"}, {"altText", false}}, "argument `altText` must be a string"},
  };
  for (const auto& c : refused) EXPECT_EQ(call(c.command, c.args)->error(), c.error) << c.args.dump();
  for (const char* command : {"read_image", "write_image", "read_files"})
    EXPECT_EQ(call(command)->error(), "not supported on this platform") << command;
  // Nothing refused touched the clipboard.
  EXPECT_EQ(json::parse(call("read_text")->body), "kept");
}

TEST(ClipboardAccess, ThePagesAreNotGrantedItsCommands) {
  shell::Builder builder;
  builder.plugin(make_plugin()).acl(permissions::shell_acl(permissions::compiled_table()));
  auto h = shell::testing::build(std::move(builder));
  auto call = h.page("main").invoke("plugin:clipboard-manager|read_text", "{}");
  ASSERT_TRUE(h.wait(call));
  EXPECT_EQ(call->error(), "Command plugin:clipboard-manager|read_text not allowed by ACL");
}

}  // namespace
}  // namespace qm::plugins::clipboard_manager
