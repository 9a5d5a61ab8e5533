// Semantic versions ("1.2.3", "1.2.3-beta.2+build") compared by the rules of semantic versioning:
// numbers first, a pre-release below its release, pre-release identifiers one by one (numeric
// below alphanumeric), build metadata ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::plugins::updater {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// A leading "v" is allowed.
Result<Version> parse_version(std::string_view text);
// <0, 0, >0.
int compare(const Version& a, const Version& b);

}  // namespace qm::plugins::updater
