// The link opener and the shell plugin's `open`: links within the scope go to the desktop's
// handler (a fake xdg-open records them); anything else is refused before a program starts.
#include <gtest/gtest.h>

#include "plugins/opener/opener.h"
#include "plugins/shell/shell_open.h"
#include "support/fake_program.h"
#include "support/plugin_app.h"

namespace qm::plugins::opener {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class OpenerTest : public test::PluginAppTest {
 protected:
  void SetUp() override {
    PluginAppTest::SetUp();
    // No session bus: revealing falls back to opening the folder.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp_ / "no-bus").string()).c_str(), 1);
  }
  shell::testing::Harness start() {
    shell::Builder b;
    b.plugin(make_plugin());
    b.plugin(shell_open::make_plugin());
    return build(std::move(b));
  }
  test::FakeProgram xdg_open_{tmp_.path(), "xdg-open"};
};

TEST_F(OpenerTest, ALinkInTheScopeGoesToTheDesktopHandler) {
  auto h = start();
  auto c = call(h, "plugin:opener|open_url", {{"url", "https://quillmoor.app/help?x=1"}});
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(xdg_open_.calls(), "https://quillmoor.app/help?x=1\n--\n");
}

TEST_F(OpenerTest, LinksOutsideTheScopeAndUnsafeOnesAreRefused) {
  auto h = start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://evil.example/", "Not allowed to open url http://evil.example/"},
      {"file:///etc/passwd", "refused to open file:///etc/passwd: only web, mail, telephone and text-message links are opened"},
      {"javascript:alert(1)", "refused to open javascript:alert(1): only web, mail, telephone and text-message links are opened"},
      {"--help", "refused to open --help: it looks like an option"},
      {"https://quillmoor.app/a b", "refused to open https://quillmoor.app/a b: it holds spaces or control characters"},
  };
  for (const auto& [url, message] : cases) EXPECT_EQ(call(h, "plugin:opener|open_url", {{"url", url}})->error(), message);
  EXPECT_EQ(call(h, "plugin:opener|open_url", {{"url", "https://quillmoor.app/"}, {"with", "firefox"}})->error(),
            "opening with a program the page names is not supported on this platform");
  for (const std::string path : {"--version", "file:///etc/passwd", "javascript:void(0)", "/etc/passwd"})
    EXPECT_TRUE(call(h, "plugin:shell|open", {{"path", path}})->error().starts_with("refused to open ")) << path;
  EXPECT_FALSE(xdg_open_.called()) << "no program started";
}

TEST_F(OpenerTest, TheShellOpensWebAndMailLinks) {
  auto h = start();
  ASSERT_TRUE(call(h, "plugin:shell|open", {{"path", "mailto:team@quillmoor.app"}})->ok());
  EXPECT_EQ(xdg_open_.calls(), "mailto:team@quillmoor.app\n--\n");
}

TEST_F(OpenerTest, RevealWithoutAFileManagerOpensTheFolder) {
  auto h = start();
  write_text(tmp_ / "docs" / "-odd name.txt", "x");
  auto c = call(h, "plugin:opener|reveal_item_in_dir", {{"paths", {(tmp_ / "docs" / "-odd name.txt").string()}}});
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(xdg_open_.calls(), (tmp_ / "docs").string() + "\n--\n");
  EXPECT_EQ(call(h, "plugin:opener|reveal_item_in_dir", {{"paths", {"relative"}}})->error(), "no such file or folder: relative");
}

}  // namespace
}  // namespace qm::plugins::opener
