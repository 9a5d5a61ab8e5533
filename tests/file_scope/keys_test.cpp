// Scope keys, pattern segments and the sensitive-folder test.
#include <gtest/gtest.h>

#include "file_scope/keys.h"
#include "file_scope/support.h"

namespace qm::file_scope {
namespace {

// Checks the text keys by which paths and scope patterns are compared, and the test for sensitive
// folders built on them. A path or pattern is first brought to one form by `scope_path_pattern` or
// `folded_key`; only then do the segment, containment and sensitivity functions compare it as
// plain text. A key that was not folded first can therefore miss a match.
TEST(ScopePathPattern, NormalisesLikeTheScopeWritesPatterns) {
  struct Case {
    std::string text;
    bool slashes, lower;
    std::string key;
  };
  // The flags turn on backslash conversion and lower case. `\\?\C:\A\.\B\` loses its prefix, the
  // dot segment and the last slash and becomes `c:/a/b`, but the prefix before `UNC` stays as
  // `/?`. Brackets around a single pattern character are undone, so `[*]` becomes `*`. Parent
  // segments are kept, since folding them as text could name another folder where links are
  // involved.
  const std::vector<Case> cases = {
      {R"(C:\Users\me\Docs\[*]x)", true, true, "c:/users/me/docs/*x"},
      {R"(\\?\C:\A\.\B\)", true, true, "c:/a/b"},
      {R"(\\server\share\x)", true, true, "/server/share/x"},
      {R"(\\?\UNC\server\share)", true, true, "/?/unc/server/share"},
      {R"(\\?\UNC\srv\share)", true, true, "/?/unc/srv/share"},
      {R"(C:\x\[[]1[]])", true, true, "c:/x/[1]"},
      {"/Home//Me/./Docs/", false, false, "/Home/Me/Docs"},
      {"/a/../b/[?]", false, false, "/a/../b/?"},
      {"relative/./x", true, true, "relative/x"},
      {"/\xC3\x84rger/\xC3\x89" "COLE", true, true, "/\xC3\xA4rger/\xC3\xA9" "cole"},
      {"/Caf\xE9/X", true, true, "/caf\xE9/x"},  // a byte that is not UTF-8 stays as it is
      {"/a\\b", false, false, "/a\\b"},
      {"", true, true, ""},
      {"/", true, true, "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_path_pattern(c.text, c.slashes, c.lower), c.key) << c.text;
}

TEST(ScopePathPattern, SegmentsParentsAndContainment) {
  EXPECT_EQ(last_pattern_segment("/a/b"), "b");
  EXPECT_EQ(last_pattern_segment("/a/"), "");
  EXPECT_EQ(last_pattern_segment("abc"), "abc");
  EXPECT_EQ(pattern_parent("/a/b"), "/a");
  // The parent of a top-level entry is the root itself, not an empty text; without any slash there
  // is no parent.
  EXPECT_EQ(pattern_parent("/a"), "/");
  EXPECT_EQ(pattern_parent("abc"), std::nullopt);

  struct Case {
    std::string x, root;
    bool inside;
  };
  // A shared beginning is not enough: `c:/ab` starts with `c:/a`, but the next character is not a
  // slash. The root already ends in a slash and needs its own case.
  const std::vector<Case> cases = {
      {"c:/ab", "c:/a", false}, {"c:/a/b", "c:/a", true}, {"c:/a", "c:/a", true},
      {"c:/a", "c:/a/b", false}, {"/x", "/", true},      {"/home/me2", "/home/me", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_same_or_inside(c.x, c.root), c.inside) << c.x << " in " << c.root;
}

class Sensitive : public testing::ScopeTest {};

TEST_F(Sensitive, HomeCredentialsAndApplicationFoldersAreRefused) {
  auto h = run(false);
  const SensitiveFolders s = sensitive_folders(*h.app);
  const std::string home = folded_key(home_.string());
  struct Case {
    std::string path;
    bool refused;
  };
  // Refusal works in both directions: a folder inside a sensitive one is refused, and so is one
  // that contains the home folder, such as the temporary root or `/`. The credential folders are
  // not created here; the keys alone decide.
  const std::vector<Case> cases = {
      {home, true},                                    // the home folder itself
      {home + "/.ssh", true},                          // a credential folder
      {home + "/.ssh/keys", true},                     // inside one
      {folded_key(home_.string() + "/.SSH/Keys"), true},  // keys are folded
      {home + "/.config/quillmoor", true},             // configuration folders
      {home + "/library/keychains", true},
      {folded_key(tmp_.path().string()), true},               // contains the home folder
      {"/", true},
      {folded_key((tmp_.path() / "data" / "x").string()), true},  // inside the data folders
      {folded_key((tmp_.path() / "cache" / kIdentifier / "x").string()), true},
      {home + "/documents/film", false},               // a folder inside the home folder
      {home + "/.sshkeys", false},                     // a name that only begins like one
      {folded_key(files_.string()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_path(s, c.path), c.refused) << c.path;
}

}  // namespace
}  // namespace qm::file_scope
