// The share sheet's three commands through the shell's access check, as the page calls them.
#include <gtest/gtest.h>

#include "permissions/shell_acl.h"
#include "permissions/table.h"
#include "plugins/vivozoz_share/vivozoz_share.h"
#include "shell/fixture.h"

namespace qm::plugins::vivozoz_share {
namespace {

TEST(VivozozShare, NoShareSheetOnThisDesktop) {
  shell::Builder builder;
  builder.plugin(make_plugin()).acl(permissions::shell_acl(permissions::compiled_table()));
  auto h = shell::testing::build(std::move(builder));
  // An empty error marks a command that must succeed, and body is compared just for those; the
  // body in the "share" row is therefore not looked at.
  struct Case {
    const char* command;
    const char* args;
    std::string body;
    std::string error;
  };
  // "share" passes the access check and fails in the plugin, while "share_file" is stopped by the
  // check itself, as the ACL text in its error shows.
  const Case cases[] = {
      {"can_share", "{}", "false", ""},
      {"share", R"({"text":"a line","title":"t"})", "", "not supported on this platform"},
      {"cleanup", "{}", "null", ""},
      {"share_file", "{}", "", "Command plugin:vivozoz-share|share_file not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto call = h.page("main").invoke(std::string("plugin:vivozoz-share|") + c.command, c.args);
    // Stops the test if no answer came, because the error and body read below belong to a finished
    // call.
    ASSERT_TRUE(h.wait(call)) << c.command;
    if (c.error.empty()) {
      EXPECT_TRUE(call->ok()) << c.command << ": " << call->error();
      EXPECT_EQ(call->body, c.body) << c.command;
    } else {
      EXPECT_EQ(call->error(), c.error) << c.command;
    }
  }
}

}  // namespace
}  // namespace qm::plugins::vivozoz_share
