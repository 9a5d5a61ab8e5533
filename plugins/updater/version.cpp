/*
 * Reads a version by cutting off the prefix, the build part and the pre-release before the three
 * numbers are parsed, and orders two versions so parsed. Malformed text is refused while parsing,
 * so compare has no failure result.
 */
#include "plugins/updater/version.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qm::plugins::updater {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Refuses leading zeros and numbers that do not fit in 64 bits, so "01" is not a valid part.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  const std::string original(text);
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Cut before the dash is looked for, because build metadata may hold dashes itself: "1.2.3+a-b"
  // has no pre-release.
  text = text.substr(0, text.find('+'));
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return fail("invalid version: " + original);
  }
  Version v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos) || !parse_number(text.substr(0, dot), *parts[i]))
      return fail("invalid version: " + original);
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  while (!pre.empty()) {
    const size_t dot = pre.find('.');
    const std::string_view id = pre.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
      return fail("invalid version: " + original);
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
    if (pre.empty()) return fail("invalid version: " + original);
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    if (an && bn) {
      // Compared as digits, by length and then as text, so long numbers cannot overflow: "9" is
      // below "10".
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
      if (a.pre[i] != b.pre[i]) return a.pre[i] < b.pre[i] ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (a.pre[i] != b.pre[i]) {
      return a.pre[i] < b.pre[i] ? -1 : 1;
    }
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: "beta" is below
  // "beta.2".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace qm::plugins::updater
