// The once-per-install grant of the Folder Sync folders, the markers that say how far it got, and
// the test behind "folder_sync_granted".
#include <gtest/gtest.h>

#include "core/log.h"
#include "file_scope/support.h"

namespace qm::file_scope {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Plays application starts against real files and checks what each one leaves behind. A test
// writes the settings and the saved scope first, because `run()` acts on what it finds on disk,
// then looks at the live scope, the two marker files and the captured warnings. Only those files
// carry state from one `run()` to the next, so repeated calls act as successive starts. Outcomes
// fall into three groups: settled with the done marker, counted in the pending marker, or left
// with neither so that the next start begins afresh.
class FolderSync : public testing::ScopeTest {
 protected:
  // Both arguments are pasted into the JSON unescaped: a backslash in `main` must already be
  // doubled, and `by_project` must be a whole JSON object. An empty `main` still writes the key,
  // with "" as its path.
  void settings(const std::string& main, const std::string& by_project = "{}") {
    write_text(data() / kSettingsFile,
               R"({"theme":"dark","filesDestinationPath":{"path":")" + main + R"("},"filesDestinationPathByProject":)" +
                   by_project + "}");
  }
  void granted_before(const std::vector<fs::path>& folders, const std::vector<fs::path>& forbidden = {}) {
    PersistedScope s;
    for (const auto& f : folders) {
      s.allowed.push_back(escape_glob(f.string()));
      s.allowed.push_back(escape_glob(f.string()) + "/*");
    }
    for (const auto& f : forbidden) s.forbidden.push_back(escape_glob(f.string()));
    ASSERT_TRUE(save_persisted_scope(saved_file(), s));
  }
  // Compares the marker's whole text, so an empty or half-written file does not count as done.
  bool done() const { return read_text(data() / kFolderSyncDone) == "done"; }
  std::string pending() const { return read_text(data() / kFolderSyncPending); }
};

TEST_F(FolderSync, AFolderGrantedBeforeIsGrantedWithEverythingInsideOnce) {
  const fs::path film = home_ / "Documents" / "Film";
  fs::create_directories(film / "media");
  settings(film.string());
  granted_before({film});
  {
    auto h = run();
    EXPECT_TRUE(is_path_in_scope(*h.app, film / "media" / "deep" / "clip.mp4"));
    EXPECT_TRUE(done());
    EXPECT_FALSE(fs::exists(data() / kFolderSyncPending));
    EXPECT_TRUE(saved_allows(film.string() + "/**"));
  }
  // Done for good: a folder added to the settings later is not looked at again.
  const fs::path later = home_ / "Later";
  // The folder exists and is saved as granted before, so the done marker is what keeps it from
  // being upgraded.
  fs::create_directories(later);
  settings(film.string(), R"({"p1":{"path":")" + later.string() + R"("}})");
  granted_before({film, later});
  auto h = run();
  EXPECT_FALSE(is_path_in_scope(*h.app, later / "sub" / "x"));
}

TEST_F(FolderSync, ADetachedDriveIsTriedAtFiveStartsInAll) {
  // Never created on disk, which is how a detached drive looks to the start.
  const fs::path film = files_ / "usb" / "Film";
  settings(film.string());
  granted_before({film});
  for (int start = 1; start <= 4; ++start) {
    run();
    EXPECT_EQ(pending(), std::to_string(start));
    EXPECT_FALSE(fs::exists(data() / kFolderSyncDone));
  }
  run();
  EXPECT_TRUE(done()) << "the fifth start settles it whether or not the drive is back";
  EXPECT_FALSE(fs::exists(data() / kFolderSyncPending));
}

TEST_F(FolderSync, TheAttemptCountReadsLeniently) {
  const fs::path film = files_ / "usb" / "Film";
  settings(film.string());
  granted_before({film});
  // Surrounding white space is ignored, so " 2\n" reads as 2 and becomes 3. Text, a negative
  // number and a number too large for 32 bits all count as no attempts yet and become 1. Every
  // result stays below five, so no row writes the done marker and stops the rows after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" 2\n", "3"}, {"x", "1"}, {"-1", "1"}, {"99999999999", "1"}};
  for (const auto& [before, after] : cases) {
    write_text(data() / kFolderSyncPending, before);
    run();
    EXPECT_EQ(pending(), after) << before;
  }
  // The largest unsigned 32-bit value: adding one must not wrap to 0 and begin the count again, so
  // this start has to settle it.
  write_text(data() / kFolderSyncPending, "4294967295");
  run();
  EXPECT_TRUE(done());
}

TEST_F(FolderSync, FoldersThatAreNotRetried) {
  const fs::path never = files_ / "never";
  fs::create_directories(never);
  fs::create_directories(home_ / "Documents");
  struct Case {
    std::string what;
    std::string main, by_project;
    std::vector<fs::path> granted;
    fs::path unreachable;
  };
  // Each row must settle at its first start, without using the retries a detached drive gets. The
  // doubled backslash in the drive letter row is JSON escaping, and "-" is this table's own sign
  // for leaving the settings file out.
  const std::vector<Case> cases = {
      // Two levels down: the saved scope itself reaches the direct entries of a folder it holds.
      {"never granted", never.string(), "{}", {}, never / "x"},
      {"the home folder", home_.string(), "{}", {home_}, home_ / "Documents" / "x"},
      {"inside .ssh", (home_ / ".ssh").string(), "{}", {home_ / ".ssh"}, home_ / ".ssh" / "a" / "id"},
      {"a root alone", "/media", "{}", {"/media"}, "/media/x/y"},
      {"a drive letter", R"(D:\\Film)", "{}", {}, files_ / "x"},
      {"no folder at all", "", "{}", {}, files_ / "x"},
      {"no settings file", "-", "{}", {}, files_ / "x"},
  };
  for (const auto& c : cases) {
    // A done marker left by the row before would end this row's upgrade before it looked at
    // anything, and old settings would spoil the row that needs none.
    fs::remove(data() / kFolderSyncDone);
    fs::remove(data() / kSettingsFile);
    if (c.main != "-") settings(c.main, c.by_project);
    granted_before(c.granted);
    auto h = run();
    EXPECT_TRUE(done()) << c.what;
    EXPECT_FALSE(is_path_in_scope(*h.app, c.unreachable)) << c.what;
  }
}

TEST_F(FolderSync, ProjectFoldersComeInKeyOrderOnceEach) {
  auto parsed = rec::parse(R"({"b":{"path":"/y"},"a":{"path":"/x"},"c":{"path":""},"d":5,"e":{"path":7},"B":{"path":"/z"}})");
  ASSERT_TRUE(parsed);
  // Keys sort by byte, so "B" comes before "a" and "b", giving /z, /x, /y. The empty path, the
  // entry that is no object and the path that is no string are skipped.
  EXPECT_EQ(project_folder_paths(&*parsed), (std::vector<std::string>{"/z", "/x", "/y"}));
  rec::Value array = rec::Value::array();
  EXPECT_TRUE(project_folder_paths(&array).empty());
  EXPECT_TRUE(project_folder_paths(nullptr).empty());

  const fs::path a = files_ / "a";
  const fs::path b = files_ / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  // `a` is named twice, as the main folder and under p1, and p2 is written before p1; both folders
  // must still be granted in depth.
  settings(a.string(), R"({"p2":{"path":")" + b.string() + R"("},"p1":{"path":")" + a.string() + R"("}})");
  granted_before({a, b});
  auto h = run();
  EXPECT_TRUE(is_path_in_scope(*h.app, a / "s" / "x"));
  EXPECT_TRUE(is_path_in_scope(*h.app, b / "s" / "x"));
}

TEST_F(FolderSync, AFolderTheScopeRefusesIsTriedAgain) {
  const fs::path film = files_ / "Film";
  fs::create_directories(film);
  settings(film.string());
  // The same folder is both allowed and forbidden, and forbidden wins, so the grant fails although
  // the folder exists. It is then counted like a detached drive.
  granted_before({film}, {film});
  log::Capture capture;
  auto h = run();
  EXPECT_FALSE(is_path_in_scope(*h.app, film / "sub" / "x"));
  EXPECT_EQ(pending(), "1") << "a refused grant is not a grant";
  EXPECT_FALSE(fs::exists(data() / kFolderSyncDone));
  EXPECT_EQ(capture.messages(log::Level::warn, kLogTarget),
            (std::vector<std::string>{"could not grant Folder Sync folder " + film.string() + ": forbidden path: " +
                                      film.string()}));
}

TEST_F(FolderSync, ReadsThatFailNowAreTriedAtTheNextStart) {
  const fs::path film = files_ / "Film";
  fs::create_directories(film);
  settings(film.string());
  {
    // The saved scope cannot be read this time.
    fs::create_directories(saved_file());
    log::Capture capture;
    auto h = run();
    // Neither marker is written: a failed read does not use up one of the five attempts.
    EXPECT_FALSE(fs::exists(data() / kFolderSyncDone));
    EXPECT_FALSE(fs::exists(data() / kFolderSyncPending));
    auto warnings = capture.messages(log::Level::warn, kLogTarget);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "could not read the saved file scope: Is a directory"), 2)
        << "once by the persistence, once by the upgrade";
    fs::remove(saved_file());
  }
  granted_before({film});
  {
    // Kept aside so the last step can put the good settings back; a directory in their place makes
    // the read fail.
    fs::rename(data() / kSettingsFile, data() / "aside");
    fs::create_directories(data() / kSettingsFile);
    log::Capture capture;
    run();
    EXPECT_EQ(capture.messages(log::Level::warn, kLogTarget),
              (std::vector<std::string>{"could not read the settings: Is a directory"}));
    fs::remove(data() / kSettingsFile);
  }
  {
    write_text(data() / kSettingsFile, "{not json");
    log::Capture capture;
    run();
    auto warnings = capture.messages(log::Level::warn, kLogTarget);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the start is compared, as the rest is the parser's own wording.
    EXPECT_TRUE(warnings[0].starts_with("could not read the Folder Sync folders from the settings: ")) << warnings[0];
    EXPECT_FALSE(fs::exists(data() / kFolderSyncDone));
  }
  fs::rename(data() / "aside", data() / kSettingsFile);
  auto h = run();
  EXPECT_TRUE(is_path_in_scope(*h.app, film / "x"));
  EXPECT_TRUE(done());
}

TEST_F(FolderSync, AnUnreadableScopeShapeGrantsNothing) {
  const fs::path film = files_ / "Film";
  fs::create_directories(film);
  settings(film.string());
  // Unlike a file that cannot be read, one that reads but does not parse is final: the done marker
  // is written and no later start tries again.
  write_text(saved_file(), "garbage");
  log::Capture capture;
  auto h = run();
  EXPECT_FALSE(is_path_in_scope(*h.app, film / "x"));
  EXPECT_TRUE(done());
  auto warnings = capture.messages(log::Level::warn, kLogTarget);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "the saved file scope has a shape this cannot read; no Folder Sync folder is granted"),
            warnings.end());
}

TEST_F(FolderSync, GrantedAnswersForSensitiveAndChosenFolders) {
  auto h = run();
  const fs::path film = home_ / "Documents" / "Film";
  const fs::path keys = home_ / ".ssh" / "keys";
  fs::create_directories(film);
  fs::create_directories(keys);
  EXPECT_FALSE(folder_sync_granted(*h.app, film.string())) << "not chosen yet";
  ASSERT_TRUE(scope(h).allow_directory(film, true));
  ASSERT_TRUE(scope(h).allow_directory(keys, true));
  // Shows that the scope does allow `keys`, so the refusal expected below comes from the folder
  // being sensitive and not from a missing grant.
  ASSERT_TRUE(is_path_in_scope(*h.app, keys));
  struct Case {
    std::string path;
    bool granted;
  };
  fs::create_symlink(keys, home_ / "innocent");
  // A trailing slash does not change the answer, while a relative path is refused. The NUL is
  // added as a one-character string because a "\0" literal would append nothing.
  const std::vector<Case> cases = {
      {film.string(), true},
      {film.string() + "/", true},
      {keys.string(), false},                        // sensitive even though the scope allows it
      {(home_ / "innocent").string(), false},        // ... and through a link to it
      {(home_ / ".SSH" / "keys").string(), false},
      {home_.string(), false},
      {"/", false},
      {(data() / "media").string(), false},
      {film.string() + std::string(1, '\0'), false},
      {"relative/Film", false},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_sync_granted(*h.app, c.path), c.granted) << c.path;
}

}  // namespace
}  // namespace qm::file_scope
