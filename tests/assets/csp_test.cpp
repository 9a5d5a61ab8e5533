// The compiled-in policy map and the page policy built from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "assets/asset_store.h"
#include "assets/csp.h"

namespace qm::assets {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives an empty list for a directive that is not in the map, so the count checks fail instead of
// throwing. Directives held as text are split as well: the script-src text counts as 3 sources.
std::vector<std::string> sources_of(const CspDirectiveMap& map, std::string_view name) {
  auto it = map.find(name);
  return it == map.end() ? std::vector<std::string>{} : it->second.sources();
}

// Undoes csp_header for the tests: "a-src 'none'; c-src" becomes a-src with "'none'" and c-src
// with an empty value. It relies on "; " standing between directives. If a name came twice, the
// later one would win.
std::map<std::string, std::string> parse_header(const std::string& header) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < header.size()) {
    auto end = header.find("; ", start);
    if (end == std::string::npos) end = header.size();
    auto directive = header.substr(start, end - start);
    auto space = directive.find(' ');
    // Without a space, find gives npos; substr then takes the whole directive as the name, and the
    // value is empty.
    out[directive.substr(0, space)] = space == std::string::npos ? "" : directive.substr(space + 1);
    // Steps over the two characters of the separator. After the last directive this lies past the
    // end of the header, which stops the loop.
    start = end + 2;
  }
  return out;
}

TEST(CompiledPolicy, HasTheNineDirectivesWithTheirSources) {
  const auto& map = compiled_csp();
  std::vector<std::string> names;
  for (const auto& [name, sources] : map) names.push_back(name);
  // ElementsAre checks the order too: the map iterates by name, and the header is written in that
  // order.
  EXPECT_THAT(names, ElementsAre("connect-src", "default-src", "font-src", "frame-src", "img-src", "media-src",
                                 "script-src", "style-src", "worker-src"));

  // list tells whether the directive is held as a list of sources or as one text; count is the
  // number of sources in either form.
  struct Case {
    const char* name;
    bool list;
    size_t count;
  };
  const Case cases[] = {{"default-src", false, 1}, {"script-src", false, 3}, {"style-src", false, 2},
                        {"worker-src", false, 2}, {"font-src", true, 5},    {"frame-src", true, 9},
                        {"img-src", true, 14},    {"media-src", true, 13},  {"connect-src", true, 85}};
  for (const auto& c : cases) {
    EXPECT_EQ(map.at(c.name).is_list(), c.list) << c.name;
    EXPECT_EQ(sources_of(map, c.name).size(), c.count) << c.name;
  }

  // std::get throws if the directive holds a list, so these three lines depend on the text form as
  // well as on the words.
  EXPECT_EQ(std::get<std::string>(map.at("script-src").value), "'self' 'wasm-unsafe-eval' quillmoor-app://localhost");
  EXPECT_EQ(std::get<std::string>(map.at("style-src").value), "'self' 'unsafe-inline'");
  EXPECT_EQ(std::get<std::string>(map.at("worker-src").value), "'self' blob:");
  EXPECT_THAT(sources_of(map, "font-src"),
              ElementsAre("'self'", "quillmoor-app://localhost", "http://quillmoor-app.localhost",
                          "https://quillmoor-app.localhost", "data:"));
}

TEST(CompiledPolicy, SourceListsFollowTheirRules) {
  const auto& map = compiled_csp();
  auto connect = sources_of(map, "connect-src");
  EXPECT_THAT(std::vector(connect.begin(), connect.begin() + 17),
              ElementsAre("*", "ipc:", "http://ipc.localhost", "'self'", "quillmoor-app:", "blob:", "https:", "http:",
                          "wss:", "ws:", "quillmoor-app://localhost", "asset:", "http://asset.localhost",
                          "https://asset.localhost", "quillstream:", "http://quillstream.localhost",
                          "https://quillstream.localhost"));
  // Fixed positions pin the order of the long list without spelling out all 85 entries. Adding or
  // removing a source before one of these positions shifts it, and the index here must follow.
  EXPECT_EQ(connect[32], "ws://*:47470");
  EXPECT_EQ(connect[54], "https://*:11434");
  EXPECT_EQ(connect.back(), "http://localhost");
  // The colon belongs to the prefix, so "turns:" sources are not counted among the "turn:" ones.
  EXPECT_EQ(std::count_if(connect.begin(), connect.end(), [](auto& s) { return s.starts_with("stun:"); }), 7);
  EXPECT_EQ(std::count_if(connect.begin(), connect.end(), [](auto& s) { return s.starts_with("turn:"); }), 3);
  EXPECT_EQ(std::count_if(connect.begin(), connect.end(), [](auto& s) { return s.starts_with("turns:"); }), 2);
  // Every source is a scheme source, a keyword, or an origin without a path.
  const std::regex origin(R"(^(\*|'[a-z-]+'|[a-z][a-z0-9+.-]*:|[a-z][a-z0-9+.-]*://[^/ ]+|stuns?:[^/ ]+|turns?:[^/ ]+)$)");
  for (const auto& [name, sources] : map)
    for (const auto& s : sources.sources()) EXPECT_TRUE(std::regex_match(s, origin)) << name << ": " << s;
  // The set drops duplicates, so equal sizes mean that no source is listed twice.
  std::set<std::string> unique(connect.begin(), connect.end());
  EXPECT_EQ(unique.size(), connect.size());

  auto frame = sources_of(map, "frame-src");
  // Unlike connect-src and img-src, frame-src has no wildcard, so what may be framed is limited to
  // its listed sources.
  EXPECT_EQ(std::count(frame.begin(), frame.end(), "*"), 0);

  auto img = sources_of(map, "img-src");
  auto media = sources_of(map, "media-src");
  EXPECT_EQ(img.front(), "*");
  // media-src is img-src without "data:", in the same order: 14 sources less one gives 13. A
  // source added to one list must be added to the other at the same place.
  img.erase(std::find(img.begin(), img.end(), "data:"));
  EXPECT_EQ(media, img);
}

TEST(PagePolicy, APageWithoutPlaceholderOrHashesKeepsScriptSrcAsConfigured) {
  const std::vector<std::string> no_extend = {"style-src"};
  auto policy = page_policy(compiled_csp(), "<p>plain</p>", {}, no_extend);
  EXPECT_EQ(policy.page, "<p>plain</p>");
  // With no nonce and no hash to add, the header is just the configured map written out.
  EXPECT_EQ(policy.header, csp_header(compiled_csp()));
  EXPECT_EQ(parse_header(policy.header)["script-src"], "'self' 'wasm-unsafe-eval' quillmoor-app://localhost");
}

TEST(PagePolicy, NoncesThenHashesAreAddedToScriptSrcOnly) {
  // Naming style-src here turns off both kinds of extension for it: the style placeholder stays in
  // the page and the style hash is left out of the header.
  const std::vector<std::string> no_extend = {"style-src"};
  const std::vector<ScriptHash> hashes = {
      {HashKind::script, "'sha256-AAA='"},
      {HashKind::style, "'sha256-STYLE='"},
      {HashKind::script, "'sha256-BBB='"},
  };
  std::string page =
      "<script nonce=\"__QM_SCRIPT_NONCE__\">a()</script><style nonce=\"__QM_STYLE_NONCE__\"></style>"
      "<script nonce=\"__QM_SCRIPT_NONCE__\">b()</script>";
  auto policy = page_policy(compiled_csp(), page, hashes, no_extend);

  std::smatch m;
  // The raw string needs the delimiter "re" because the pattern itself contains a closing
  // parenthesis followed by a quote.
  std::regex two(R"re(<script nonce="(\d+)">a\(\)</script><style nonce="__QM_STYLE_NONCE__"></style><script nonce="(\d+)">b\(\)</script>)re");
  ASSERT_TRUE(std::regex_match(policy.page, m, two)) << policy.page;
  const std::string n1 = m[1], n2 = m[2];
  // Each placeholder gets a nonce of its own, even within one page.
  EXPECT_NE(n1, n2);
  // stoull throws when the digits do not fit its type, so a longer nonce fails the test at this
  // point.
  EXPECT_LE(std::stoull(n1), UINT64_MAX);

  auto directives = parse_header(policy.header);
  // The order is fixed: configured sources, then nonces in page order, then script hashes in the
  // order they were given.
  EXPECT_EQ(directives["script-src"], "'self' 'wasm-unsafe-eval' quillmoor-app://localhost 'nonce-" + n1 + "' 'nonce-" +
                                          n2 + "' 'sha256-AAA=' 'sha256-BBB='");
  EXPECT_EQ(directives["style-src"], "'self' 'unsafe-inline'");
  // Capital STYLE occurs in the style hash and in the placeholder but not in the name style-src,
  // so one search rules out both.
  EXPECT_THAT(policy.header, Not(HasSubstr("STYLE")));
}

TEST(PagePolicy, ExtendingAddsSelfOnlyWhenMissingAndStylesWhenAllowed) {
  CspDirectiveMap map;
  map["script-src"] = DirectiveSources::list({"https://cdn.example"});
  map["style-src"] = DirectiveSources::inline_text("'self'");
  const std::vector<ScriptHash> hashes = {{HashKind::style, "'sha256-S='"}};
  // An empty no_extend lets style-src be extended. Its 'self' is already there and must not appear
  // twice.
  auto policy = page_policy(map, "<style nonce=\"__QM_STYLE_NONCE__\"></style>", hashes, {});
  auto directives = parse_header(policy.header);
  EXPECT_EQ(directives["script-src"], "https://cdn.example");  // nothing to add: left alone
  std::smatch m;
  ASSERT_TRUE(std::regex_search(policy.page, m, std::regex(R"re(nonce="(\d+)")re")));
  EXPECT_EQ(directives["style-src"], "'self' 'nonce-" + std::string(m[1]) + "' 'sha256-S='");

  // A directive missing from the map is created when something is added to it.
  CspDirectiveMap empty;
  auto added = page_policy(empty, "x", std::vector<ScriptHash>{{HashKind::script, "'sha256-A='"}}, {});
  // The new directive starts with 'self', because a script-src that held only the hash would take
  // over from default-src and shut out the page's own script files.
  EXPECT_EQ(added.header, "script-src 'self' 'sha256-A='");
}

TEST(CspHeader, IsTheStandardForm) {
  CspDirectiveMap map;
  map["b-src"] = DirectiveSources::list({"x:", "'self'"});
  map["a-src"] = DirectiveSources::inline_text("'none'");
  map["c-src"] = DirectiveSources::list({});
  // Directives are sorted by name whatever order they were inserted in, while sources keep their
  // list order. An empty list leaves the bare name with no space after it, and nothing follows the
  // last directive.
  EXPECT_EQ(csp_header(map), "a-src 'none'; b-src x: 'self'; c-src");
}

}  // namespace
}  // namespace qm::assets
