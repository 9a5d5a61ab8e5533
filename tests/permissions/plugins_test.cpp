// The desktop answers of the attribution and review plugins.
#include <gtest/gtest.h>

#include "plugins/attribution/attribution.h"
#include "plugins/review/review.h"

namespace {

// Calls the attribution and review plugins directly, then again as a page would, through a shell
// guarded by the compiled access table. The direct tests pin the exact texts and show that a
// plugin returns nothing for a name it does not handle. Through the shell, a wrong name or the
// wrong window gets the access check's refusal and not a plugin's answer.
TEST(AttributionPlugin, FailsWithTheFixedMessages) {
  auto referrer = qm::plugins::attribution::call("get_install_referrer");
  ASSERT_TRUE(referrer);
  EXPECT_EQ(referrer->message(), "get_install_referrer is only available on Android");
  auto token = qm::plugins::attribution::call("get_apple_attribution_token");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->message(), "get_apple_attribution_token is only available on iOS");
}

TEST(ReviewPlugin, AnswersTheSameRecordEveryTime) {
  for (int i = 0; i < 2; ++i) {
    auto r = qm::plugins::review::call("request_review");
    // Two layers are tested before the double dereference: the outer tells whether the name was
    // handled, the inner whether the call succeeded.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, R"({"requested":false,"reason":"unsupported"})");
  }
  // Without a reason the key is left out, not written as null.
  EXPECT_EQ(qm::plugins::review::to_json_text({true, std::nullopt}), R"({"requested":true})");
}

TEST(FixedReplyPlugins, OtherNamesAreNotHandled) {
  // Names must match whole and by case: a trailing space, a missing letter or the other plugin's
  // command all count as unhandled.
  for (const char* name : {"request_review ", "Request_review", "request_revie", "", "get_install_referrer"})
    EXPECT_FALSE(qm::plugins::review::call(name)) << name;
  for (const char* name : {"get_install_referrerX", "GET_INSTALL_REFERRER", "request_review"})
    EXPECT_FALSE(qm::plugins::attribution::call(name)) << name;
}

}  // namespace

// The two plugins behind the shell's access check, as the page calls them.
#include "permissions/shell_acl.h"
#include "permissions/table.h"
#include "shell/fixture.h"

namespace {

using namespace qm;

shell::testing::Harness plugin_app() {
  shell::Builder b;
  b.plugin(plugins::attribution::make_plugin()).plugin(plugins::review::make_plugin());
  b.acl(permissions::shell_acl(permissions::compiled_table()));
  return shell::testing::build(std::move(b));
}

TEST(PluginsThroughTheShell, MainWindowIsAnsweredSplashScreenIsRefused) {
  auto h = plugin_app();
  auto review = h.page("main").invoke("plugin:review|request_review");
  ASSERT_TRUE(h.wait(review));
  EXPECT_EQ(review->body, R"({"requested":false,"reason":"unsupported"})");
  auto referrer = h.page("main").invoke("plugin:attribution|get_install_referrer");
  ASSERT_TRUE(h.wait(referrer));
  EXPECT_EQ(referrer->error(), "get_install_referrer is only available on Android");
  // The same command succeeded from main above, so the window label alone makes the difference.
  auto from_splash = h.page("splashscreen").invoke("plugin:review|request_review");
  ASSERT_TRUE(h.wait(from_splash));
  EXPECT_EQ(from_splash->error(), "Command plugin:review|request_review not allowed by ACL");
  // The granted name is a prefix of this one, which does not admit it.
  auto other_name = h.page("main").invoke("plugin:review|request_reviews");
  ASSERT_TRUE(h.wait(other_name));
  EXPECT_EQ(other_name->error(), "Command plugin:review|request_reviews not allowed by ACL");
}

}  // namespace
