// The file-system scope as the page meets it: the shipped allow and deny lists over this user's
// folders, run-time grants, and hostile paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "permissions/path_scope.h"
#include "permissions/table.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::permissions;

// Builds a scope from the compiled table over base folders below a fresh temporary HOME and asks
// it about one path after another. The fixture's tests start from the shipped lists, add run-time
// grants or create real files and links, then call is_allowed. The environment must be set before
// the base folders are read from it, and those must be known before the scope is built. The last
// test needs no fixture: it matches compiled patterns against plain strings.
class PathScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/qm-scope-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
    bases_ = base_folders_from_environment();
    scope_ = std::make_unique<PathScope>(compiled_table().global_scopes.at("fs"), bases_);
  }
  void TearDown() override {
    fs::remove_all(root_);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(v);
  }
  fs::path base(const std::string& name) const { return bases_.at(name); }
  // Creates the parent folders first, since opening a stream does not, so that links in the tests
  // have real targets.
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  fs::path root_, home_;
  BaseFolders bases_;
  std::unique_ptr<PathScope> scope_;
};

TEST_F(PathScopeTest, ShippedListsOverThisUsersFolders) {
  const fs::path data = base("APPDATA"), config = base("APPCONFIG"), cache = base("APPCACHE");
  struct Case {
    fs::path path;
    bool allowed;
  };
  // The near misses show the rules. Names compare by case, so Assets and Media fail; a suffix must
  // end the name, so act1.sp.txt.bak fails. The script act1.sp.txt passes in the data folder but
  // not below local-models, where a denial outweighs the allowed suffix. Paths with ".." are
  // judged by where they lead: assets/../local-models/m.gguf counts as local-models/m.gguf. A
  // relative path is refused.
  const std::vector<Case> cases = {
      {data / "assets" / "poster.png", true},
      {data / "assets", true},
      {data / "assets" / "a" / "b" / "c.png", true},
      {data / "fonts" / "Courier Prime.ttf", true},
      {data, false},
      {data / "projects" / "draft" / "act1.sp.txt", true},
      {data / "act1.sp.txt", true},
      {data / "act1.sp.txt.bak", false},
      {data / "projects" / "notes.txt", false},
      {data / "local-models" / "model.gguf", false},
      {data / "local-models" / "x" / "act1.sp.txt", false},
      {config / "mcp.json", false},
      {config / "python.json", false},
      {config, false},
      {root_ / "anywhere" / "media" / ".clip.mp4.part", true},
      {root_ / "anywhere" / "media" / ".quillmoor-media.json", true},
      {root_ / "anywhere" / "media" / "clip.mp4.part", false},
      {root_ / "anywhere" / "Media" / ".clip.part", false},
      {cache / "media" / ".clip.part", false},
      {data / "round-trip" / "x.png", false},
      {data / "Assets" / "poster.png", false},
      {data / "assets" / ".." / "local-models" / "m.gguf", false},
      {data / "assets" / ".." / ".." / ".." / "etc" / "passwd", false},
      {fs::path("relative/assets/x.png"), false},
      {fs::path("/etc/passwd"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_->is_allowed(c.path), c.allowed) << c.path;
  // Where is_allowed gives only yes or no, check also carries the message, which names the full
  // path.
  EXPECT_EQ(scope_->check(config / "mcp.json").message(), "forbidden path: " + (config / "mcp.json").string());
}

TEST_F(PathScopeTest, DenyWinsOverRunTimeGrants) {
  // Grants the whole home folder with everything below it, so the refusals that follow can only
  // come from denials.
  scope_->allow_directory(home_, true);
  // The Windows start-up folder, and Library/LaunchAgents below, are refused here too, not just
  // the XDG autostart folder.
  const fs::path startup = base("DATA") / "Microsoft/Windows/Start Menu/Programs/Startup";
  const std::vector<fs::path> refused = {
      base("APPCONFIG") / "mcp.json",
      startup,
      startup / "evil.lnk",
      base("CONFIG") / "autostart" / "evil.desktop",
      base("CONFIG") / "autostart",
      base("CONFIG") / "systemd" / "user" / "evil.service",
      home_ / ".bashrc",
      home_ / ".profile",
      home_ / "Library" / "LaunchAgents" / "x.plist",
      base("APPCACHE") / "anything",
  };
  for (const auto& p : refused) EXPECT_FALSE(scope_->is_allowed(p)) << p;
  // The grant itself works: paths no denial covers pass, even inside .config beside the refused
  // folders.
  EXPECT_TRUE(scope_->is_allowed(home_ / "Documents" / "script.sp"));
  EXPECT_TRUE(scope_->is_allowed(home_ / ".config" / "other-app" / "settings.ini"));
}

TEST_F(PathScopeTest, GrantsAreForTheirOwnReach) {
  const fs::path folder = root_ / "scripts";
  scope_->allow_file(root_ / "one.sp");
  // With false the grant covers the folder and its direct children: scripts/a.sp passes,
  // scripts/sub/a.sp does not. The sibling scripts-other shares only the leading text of the name,
  // which is not enough.
  scope_->allow_directory(folder, false);
  EXPECT_TRUE(scope_->is_allowed(root_ / "one.sp"));
  EXPECT_FALSE(scope_->is_allowed(root_ / "one.sp.txt"));
  EXPECT_FALSE(scope_->is_allowed(root_ / "two.sp"));
  EXPECT_TRUE(scope_->is_allowed(folder));
  EXPECT_TRUE(scope_->is_allowed(folder / "a.sp"));
  EXPECT_FALSE(scope_->is_allowed(folder / "sub" / "a.sp"));
  EXPECT_FALSE(scope_->is_allowed(root_ / "scripts-other" / "a.sp"));
  // Forbidding a file takes it out of the folder grant made earlier.
  scope_->forbid_file(folder / "a.sp");
  EXPECT_FALSE(scope_->is_allowed(folder / "a.sp"));
}

TEST_F(PathScopeTest, LinksAreFollowedBeforeMatching) {
  const fs::path granted = root_ / "granted";
  const fs::path outside = root_ / "outside";
  touch(outside / "secret.txt");
  touch(base("APPCONFIG") / "mcp.json");
  fs::create_directories(granted);
  fs::create_symlink(outside, granted / "way-out");
  fs::create_symlink(base("APPCONFIG") / "mcp.json", granted / "token");
  fs::create_symlink(outside / "secret.txt", granted / "file-link");
  // The grant is recursive, so the three links lie inside it by name; they are refused because
  // their targets lie outside it.
  scope_->allow_directory(granted, true);

  EXPECT_FALSE(scope_->is_allowed(granted / "way-out" / "secret.txt"));
  EXPECT_FALSE(scope_->is_allowed(granted / "token"));
  EXPECT_FALSE(scope_->is_allowed(granted / "file-link"));
  // A path that only lexically leaves the folder is judged where it really lands.
  EXPECT_FALSE(scope_->is_allowed(granted / "sub" / ".." / ".." / "outside" / "secret.txt"));
  // The other way round: a link to a granted folder does not pass by its own name either.
  fs::create_symlink(granted, root_ / "alias");
  // Here the target is inside the grant: alias/ok.txt resolves to granted/ok.txt and passes,
  // although no rule mentions alias.
  touch(granted / "ok.txt");
  EXPECT_TRUE(scope_->is_allowed(root_ / "alias" / "ok.txt"));
}

TEST_F(PathScopeTest, OddNamesNeitherCrashNorPassWrongly) {
  const fs::path granted = root_ / "granted";
  scope_->allow_directory(granted, true);
  // A lone E9 byte is not valid UTF-8. Linux file names are plain bytes, so matching must not
  // depend on decoding them.
  EXPECT_TRUE(scope_->is_allowed(granted / std::string("caf\xE9-latin1.sp")));
  // Stars and brackets in the path being checked are ordinary characters; they have a meaning only
  // in patterns.
  EXPECT_TRUE(scope_->is_allowed(granted / "with * star" / "[x]?.sp"));
  EXPECT_FALSE(scope_->is_allowed(root_ / "granted2" / "x"));
  std::string long_name(200, 'a');
  fs::path deep = granted;
  // Fifteen names of 200 bytes with their separators add 3015 bytes, long but under Linux's path
  // limit of 4096. None of the folders exist, and the path must still be judged by its grant.
  for (int i = 0; i < 15; ++i) deep /= long_name;
  EXPECT_TRUE(scope_->is_allowed(deep));
  // A single name of 5000 bytes is more than Linux accepts, so the check must answer with a
  // refusal and not throw.
  EXPECT_FALSE(scope_->is_allowed(root_ / std::string(5000, 'b')));
  // A grant whose name holds pattern characters matches only itself.
  const fs::path starry = root_ / "a*";
  scope_->allow_file(starry);
  EXPECT_TRUE(scope_->is_allowed(starry));
  EXPECT_FALSE(scope_->is_allowed(root_ / "abc"));
}

TEST(PathPattern, Wildcards) {
  const BaseFolders bases = {{"APPDATA", "/d"}};
  struct Case {
    std::string pattern, path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"$APPDATA/*", "/d/x", true},       {"$APPDATA/*", "/d/x/y", false},
      {"$APPDATA/**", "/d/x/y", true},    {"$APPDATA/**", "/d", false},
      {"$APPDATA/**/*.sp.txt", "/d/a.sp.txt", true},
      {"$APPDATA/**/*.sp.txt", "/d/a/b/a.sp.txt", true},
      {"$APPDATA/**/*.sp.txt", "/d/a/b/a.sp.txt/c", false},
      {"**/media/.*.part", "/media/.a.part", true},
      {"**/media/.*.part", "/x/media/sub/.a.part", false},
      {"**/media/.*.part", "/x/social-media/.a.part", false},
  };
  for (const auto& c : cases) {
    auto p = PathPattern::compile(c.pattern, bases);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(c.path), c.match) << c.pattern << " ~ " << c.path;
  }
  // An unknown base folder gives no pattern at all, where a literal "$NOPE" would silently match
  // nothing.
  EXPECT_FALSE(PathPattern::compile("$NOPE/x", bases));
}

}  // namespace
