// The desktop answers of the attribution and review plugins.
#include <gtest/gtest.h>

#include "plugins/attribution/attribution.h"
#include "plugins/review/review.h"

namespace {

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
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, R"({"requested":false,"reason":"unsupported"})");
  }
  EXPECT_EQ(qm::plugins::review::to_json_text({true, std::nullopt}), R"({"requested":true})");
}

TEST(FixedReplyPlugins, OtherNamesAreNotHandled) {
  for (const char* name : {"request_review ", "Request_review", "request_revie", "", "get_install_referrer"})
    EXPECT_FALSE(qm::plugins::review::call(name)) << name;
  for (const char* name : {"get_install_referrerX", "GET_INSTALL_REFERRER", "request_review"})
    EXPECT_FALSE(qm::plugins::attribution::call(name)) << name;
}

}  // namespace
