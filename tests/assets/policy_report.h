// What the policy-check page (csp_window/app/index.html) must have reported, and what its response
// must have carried: an inline script ran only with the nonce the page was served with.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "assets/csp.h"

namespace qm::assets {

inline void expect_policy_held(const nlohmann::json& report, const std::string& policy, const std::string& page) {
  using ::testing::Contains;
  using ::testing::HasSubstr;
  using ::testing::Not;

  const auto results = report.value("results", nlohmann::json::object());
  EXPECT_EQ(results.value("staticWithNonce", false), true) << report.dump();
  EXPECT_EQ(results.value("inlineWithNonce", false), true) << report.dump();
  EXPECT_FALSE(results.contains("inlineWithoutNonce")) << report.dump();
  EXPECT_FALSE(results.contains("eval")) << report.dump();
  EXPECT_EQ(results.value("evalRefused", ""), "EvalError") << report.dump();
  EXPECT_THAT(report.value("violations", std::vector<std::string>{}), Contains(HasSubstr("script-src")));

  // The nonce the page saw is the fresh one its response's policy named; the placeholder is gone.
  const std::string nonce = report.value("nonce", "");
  ASSERT_FALSE(nonce.empty());
  EXPECT_THAT(nonce, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_THAT(policy, HasSubstr("'nonce-" + nonce + "'"));
  EXPECT_THAT(policy, HasSubstr("style-src 'self' 'unsafe-inline';"));
  EXPECT_THAT(page, Not(HasSubstr(kScriptNoncePlaceholder)));
}

}  // namespace qm::assets
