// The scope itself: pattern forms, refusals, links and hostile names; the saved form and file URLs.
#include <gtest/gtest.h>

#include "file_scope/files.h"
#include "file_scope/support.h"

namespace qm::file_scope {
namespace {

namespace fs = std::filesystem;
using permissions::PathPattern;

// Exercises the scope object directly, mostly without an application, and then the byte form it is
// saved in and the conversion between paths and file URLs. A grant is stored as one or two escaped
// patterns, while a question is judged by where the path lands once links and parent steps are
// followed, with forbidden patterns winning. The saved form and the URLs must give back exactly
// what went in, or nothing.
class Scope : public testing::ScopeTest {};

TEST_F(Scope, PatternsAreEscapedPathsWithTheirReach) {
  FsScope scope;
  // The name holds every character that has a meaning in a pattern. Each is put in brackets, so
  // `a*b?[c]` is stored as `a[*]b[?][[]c[]]`.
  const fs::path odd = files_ / "a*b?[c]";
  fs::create_directories(odd);
  ASSERT_TRUE(scope.allow_file(files_ / "one.txt"));
  ASSERT_TRUE(scope.allow_directory(odd, false));
  ASSERT_TRUE(scope.allow_directory(files_ / "deep", true));
  ASSERT_TRUE(scope.allow_file(files_ / "one.txt"));  // the same grant again adds nothing
  const std::string f = files_.string();
  EXPECT_EQ(scope.allowed_patterns(), (std::vector<std::string>{f + "/one.txt", f + "/a[*]b[?][[]c[]]",
                                                                f + "/a[*]b[?][[]c[]]/*", f + "/deep", f + "/deep/**"}));
  EXPECT_TRUE(scope.is_allowed(odd / "x"));
  EXPECT_FALSE(scope.is_allowed(files_ / "aXb?[c]" / "x")) << "pattern characters of a name match only themselves";
  EXPECT_FALSE(scope.is_allowed(odd / "sub" / "x"));
  EXPECT_TRUE(scope.is_allowed(files_ / "deep" / "a" / "b"));

  // Each saved pattern reads back as the path and reach it was made from.
  for (const auto& p : scope.allowed_patterns()) {
    auto saved = parse_saved_pattern(p);
    ASSERT_TRUE(saved) << p;
    // Rebuilds the text from the parsed path and reach; an exact path has no suffix. If escaping
    // and parsing disagreed, a restored grant would cover something other than what was saved.
    const char* suffix = saved->reach == PathPattern::Reach::children      ? "/*"
                         : saved->reach == PathPattern::Reach::descendants ? "/**"
                                                                           : "";
    EXPECT_EQ(escape_glob(saved->path.string()) + suffix, p);
  }
  EXPECT_FALSE(parse_saved_pattern("/a/*.txt")) << "another glob";
  EXPECT_FALSE(parse_saved_pattern("relative/x"));
  EXPECT_EQ(parse_saved_pattern("/**")->path, "/");
}

TEST_F(Scope, ForbiddenPathsAreRefusedAndReported) {
  FsScope scope;
  ASSERT_TRUE(scope.forbid_directory(files_ / "closed", true));
  EXPECT_TRUE(scope.is_forbidden(files_ / "closed" / "a" / "b"));
  EXPECT_FALSE(scope.is_forbidden(files_ / "open"));
  // Paths that cannot be judged count as forbidden. The explicit length 8 below keeps the NUL in
  // the text; without it the path would end at `/tmp/a`.
  EXPECT_TRUE(scope.is_forbidden("relative/path"));
  EXPECT_TRUE(scope.is_forbidden(fs::path(std::string("/tmp/a\0b", 8))));
  auto refused = scope.allow_file(files_ / "closed" / "x.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "forbidden path: " + (files_ / "closed" / "x.txt").string());
  EXPECT_FALSE(scope.allow_file("relative.txt"));
  // A refused grant leaves no pattern behind, neither for the forbidden file nor for the relative
  // one.
  EXPECT_TRUE(scope.allowed_patterns().empty());
  // A forbidden folder wins over a grant of a folder around it.
  ASSERT_TRUE(scope.allow_directory(files_, true));
  EXPECT_FALSE(scope.is_allowed(files_ / "closed" / "x.txt"));
  EXPECT_TRUE(scope.is_allowed(files_ / "open.txt"));
}

TEST_F(Scope, LinksAndTraversalAreJudgedWhereTheyLand) {
  FsScope scope;
  const fs::path granted = files_ / "granted";
  const fs::path outside = files_ / "outside";
  touch(outside / "secret.txt");
  fs::create_directories(granted / "sub");
  fs::create_symlink(outside, granted / "way-out");
  fs::create_symlink(outside / "secret.txt", granted / "file-link");
  ASSERT_TRUE(scope.allow_directory(granted, true));
  EXPECT_FALSE(scope.is_allowed(granted / "way-out" / "secret.txt"));
  EXPECT_FALSE(scope.is_allowed(granted / "file-link"));
  // From `sub` the first parent step leads to `granted` and the second to `files_`, so the path
  // lands outside although it begins with the granted folder.
  EXPECT_FALSE(scope.is_allowed(granted / "sub" / ".." / ".." / "outside" / "secret.txt"));

  // A grant made through a link enters under the real place only where the written form would
  // name another file.
  FsScope other;
  fs::create_directories(outside / "inner");
  fs::create_symlink(outside / "inner", files_ / "deep-link");
  // The link leads to `outside/inner`, whose parent is `outside`, so the file meant is
  // `outside/x`. Shortening the text alone would give `x` directly in `files_`, so only the real
  // path is stored.
  ASSERT_TRUE(other.allow_file(files_ / "deep-link" / ".." / "x"));
  EXPECT_EQ(other.allowed_patterns(), (std::vector<std::string>{(outside / "x").string()}))
      << "written out, deep-link/.. would name another folder than the one the link leads to";
  fs::create_symlink(outside, files_ / "alias");
  // Without a parent step the written form is unambiguous, so it is stored together with the real
  // one. The list then holds three patterns.
  ASSERT_TRUE(other.allow_file(files_ / "alias" / "secret.txt"));
  EXPECT_EQ(other.allowed_patterns(), (std::vector<std::string>{(outside / "x").string(),
                                                                (files_ / "alias" / "secret.txt").string(),
                                                                (outside / "secret.txt").string()}));
}

TEST_F(Scope, NamesThatAreNotUtf8OrVeryLong) {
  FsScope scope;
  const fs::path latin1 = files_ / std::string("caf\xE9.sp");
  touch(latin1);
  ASSERT_TRUE(scope.allow_file(latin1));
  EXPECT_TRUE(scope.is_allowed(latin1));
  // The odd byte must not be dropped or replaced in the comparison, or two different files would
  // share one grant.
  EXPECT_FALSE(scope.is_allowed(files_ / "caf.sp"));
  // Names of the longest length the system takes, as deep as a path may go.
  fs::path deep = files_;
  while (deep.native().size() + 256 < 4000) deep /= std::string(255, 'a' + static_cast<char>(deep.native().size() % 26));
  ASSERT_TRUE(scope.allow_directory(deep, true));
  EXPECT_TRUE(scope.is_allowed(deep / "x"));
  // A path longer than the system can resolve is neither allowed nor allowable.
  fs::path too_long = deep;
  for (int i = 0; i < 3; ++i) too_long /= std::string(255, 'z');
  // `deep` has at least 3744 bytes and the three names add 768, which goes past the 4096 bytes
  // Linux resolves. Such a path counts as forbidden, even below a recursive grant.
  EXPECT_FALSE(scope.is_allowed(too_long));
  EXPECT_TRUE(scope.is_forbidden(too_long));
  EXPECT_FALSE(scope.allow_file(too_long));
  EXPECT_FALSE(scope.is_allowed(deep.parent_path() / "x"));
}

TEST_F(Scope, ListenersSeeEveryChangeWithItsLifetime) {
  FsScope scope;
  std::vector<std::string> seen;
  scope.on_change([&](const ScopeChange& c) {
    seen.push_back(std::string(c.kind == ScopeChange::Kind::allowed ? "allow " : "forbid ") + debug_text(c.target) +
                   (c.grant == Grant::run ? " run" : c.grant == Grant::lasting ? " lasting" : " restored") +
                   (c.added ? " added" : ""));
  });
  ASSERT_TRUE(scope.allow_file("/a \"q\"\n", Grant::run));
  // The pattern is already there, so `added` is false, but listeners still hear of the call,
  // because the grant now lasts beyond the run. Whoever keeps notes of run grants depends on this.
  ASSERT_TRUE(scope.allow_file("/a \"q\"\n"));
  ASSERT_TRUE(scope.forbid_directory("/b", true));
  // Restoring reports no change: `/c` is missing from the list below and yet allowed.
  scope.restore({"/c"}, {});
  EXPECT_EQ(seen, (std::vector<std::string>{R"(allow File("/a \"q\"\n") run added)", R"(allow File("/a \"q\"\n") lasting)",
                                            R"(forbid Directory("/b") lasting added)"}));
  EXPECT_TRUE(scope.is_allowed("/c"));
}

// The layout is a list of allowed and then a list of forbidden texts. Each list starts with its
// count and each text with its length, both as 8-byte little-endian numbers, so the first 16 bytes
// here are the count 3 and the length 2 of `/a`.
TEST(PersistedScopeFile, LayoutAndEveryWayItCanBeBroken) {
  const PersistedScope s{{"/a", "/b/**", "/\xC3\xA9"}, {"/c"}};
  const std::string bytes = write_persisted_scope(s);
  EXPECT_EQ(bytes.substr(0, 16), std::string("\x03\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(read_persisted_scope(bytes), s);
  EXPECT_EQ(read_persisted_scope(write_persisted_scope({})), PersistedScope{});

  // Announces one text of two bytes; the cases below add what follows it.
  const std::string one_text = std::string("\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16);
  // Counts and lengths must be checked against the bytes left before they are used. A length of
  // all FF bytes added to offset 16 would wrap around to 15 and seem to fit. In the UTF-8 case the
  // two bytes and an empty second list are complete, so only the encoding is wrong.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"empty", ""},
      {"trailing byte", bytes + "x"},
      {"count above the bytes left", std::string("\x03\0\0\0\0\0\0\0", 8) + std::string(16, '\0')},
      {"huge count", std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)},
      {"text past the end", one_text + "a"},
      {"huge text length", std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)},
      {"invalid UTF-8", one_text + "\xC3(" + std::string(8, '\0')},
      {"no second list", write_persisted_scope({}).substr(0, 8)},
  };
  for (const auto& [what, b] : broken) EXPECT_FALSE(read_persisted_scope(b)) << what;
}

TEST(FileUrls, EncodeEveryByteAPathCouldHideBehind) {
  struct Case {
    std::string path, url;
  };
  // The percent sign is itself encoded: `%41` becomes `%2541` and decodes back to `%41`, not to
  // `A`. Encoding goes byte by byte, so names that are not UTF-8 survive as well.
  const std::vector<Case> cases = {
      {"/home/me/My Script.fountain", "file:///home/me/My%20Script.fountain"},
      {"/a/%41#?\\b", "file:///a/%2541%23%3F%5Cb"},
      {std::string("/caf\xE9"), "file:///caf%E9"},
      {"/\xC3\xA9t\xC3\xA9", "file:///%C3%A9t%C3%A9"},
      {"/new\nline", "file:///new%0Aline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_url(c.path), c.url);
    EXPECT_EQ(path_from_file_url(c.url), fs::path(c.path));
  }
  EXPECT_EQ(file_url("relative/x"), std::nullopt);
  // `localhost` means the same as no host, while any other host is refused. An escape that is cut
  // short stays as plain text, but an encoded NUL makes the whole URL invalid.
  EXPECT_EQ(path_from_file_url("file://localhost/x/y%2"), fs::path("/x/y%2"));
  EXPECT_EQ(path_from_file_url("file://server/x"), std::nullopt);
  EXPECT_EQ(path_from_file_url("https://example.com/x"), std::nullopt);
  EXPECT_EQ(path_from_file_url("file:///x%00/../etc/passwd"), std::nullopt);
}

}  // namespace
}  // namespace qm::file_scope
