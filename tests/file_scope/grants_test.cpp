// Grants for one run, their removal at the next start, the private files, persistence and the scope
// tests, through a headless application as the shell runs them.
#include <gtest/gtest.h>

#include "support/file_size_limit.h"

#include <sys/stat.h>

#include "core/log.h"
#include "file_scope/support.h"

namespace qm::file_scope {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Runs the application once or twice over the same temporary folders and compares three things:
// what the live scope allows, the notes file of grants made for one run, and the saved scope.
// Drops and `grant_scope_paths` add grants and notes, persistence writes the saved scope, and
// `drop_run_grants` at the next start takes noted grants out of it and removes the notes. Tests
// that need two runs close the first in an inner block. Tests that write broken or special files
// by hand use `run(false)`, so that no start-up step touches those files before the call being
// tested.
class Grants : public testing::ScopeTest {
 protected:
  // Gives 0 when stat fails, so the file has to exist when the first number is taken. A changed
  // number tells that another file was put in its place, even if the bytes are equal.
  ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(Grants, ADroppedFileIsNotedThenAllowedAndGoneAfterTheNextStart) {
  const fs::path file = touch(files_ / "scene.fountain");
  {
    auto h = run();
    EXPECT_FALSE(scope(h).is_allowed(file));
    // Of the three paths only the first is both absolute and existing, and the notes show that
    // only it was taken.
    drop(h, {file.string(), (files_ / "missing.txt").string(), "relative.txt"});
    EXPECT_TRUE(scope(h).is_allowed(file));
    EXPECT_EQ(notes(), (std::vector<std::string>{file.string()}));
    EXPECT_TRUE(saved_allows(file.string())) << "persistence saves the grant at once";
    // Dropping it again adds no note: the scope allows it already.
    write_text(notes_file(), "[]");
    drop(h, {file.string()});
    EXPECT_TRUE(notes().empty());
    // Puts back the note that was emptied above. The next start removes only grants that are
    // noted, so with an empty list the file would stay allowed.
    write_text(notes_file(), "[\"" + file.string() + "\"]");
  }
  auto h = run();
  EXPECT_FALSE(scope(h).is_allowed(file));
  EXPECT_FALSE(saved_allows(file.string()));
  EXPECT_FALSE(fs::exists(notes_file()));
}

// The note holds the resolved path, while a question asked through the link is still answered yes
// because it lands on the same file. The grant is for that one file, so its neighbour `other.wav`
// stays out.
TEST_F(Grants, ADroppedLinkIsNotedAndGrantedWhereItLands) {
  const fs::path real = touch(files_ / "real" / "take.wav");
  fs::create_symlink(files_ / "real", files_ / "link");
  auto h = run();
  drop(h, {(files_ / "link" / "take.wav").string()});
  EXPECT_EQ(notes(), (std::vector<std::string>{real.string()}));
  EXPECT_TRUE(scope(h).is_allowed(files_ / "link" / "take.wav"));
  EXPECT_FALSE(scope(h).is_allowed(files_ / "link" / "other.wav"));
}

TEST_F(Grants, ADroppedFolderReachesItsDirectEntriesAndLeavesWithItsRunUnlessGrantedRecursively) {
  const fs::path folder = files_ / "shots";
  const fs::path lasting = files_ / "lasting";
  touch(folder / "a.png");
  touch(folder / "sub" / "b.png");
  touch(lasting / "sub" / "c.png");
  {
    auto h = run();
    drop(h, {folder.string()});
    EXPECT_TRUE(scope(h).is_allowed(folder / "a.png"));
    EXPECT_FALSE(scope(h).is_allowed(folder / "sub" / "b.png"));
    EXPECT_TRUE(saved_allows(folder.string()));
    EXPECT_TRUE(saved_allows(folder.string() + "/*"));
    // A folder the user also holds for good, recursively, from an earlier run.
    drop(h, {lasting.string()});
  }
  PersistedScope s = saved();
  s.allowed.push_back(lasting.string() + "/**");
  ASSERT_TRUE(save_persisted_scope(saved_file(), s));

  auto h = run();
  EXPECT_FALSE(saved_allows(folder.string()));
  EXPECT_FALSE(saved_allows(folder.string() + "/*"));
  // This folder was dropped too, but the recursive pattern marks it as held for good, so the next
  // start keeps all three of its patterns.
  EXPECT_TRUE(saved_allows(lasting.string()));
  EXPECT_TRUE(saved_allows(lasting.string() + "/*"));
  EXPECT_TRUE(saved_allows(lasting.string() + "/**"));
  EXPECT_FALSE(scope(h).is_allowed(folder / "a.png"));
  EXPECT_TRUE(scope(h).is_allowed(lasting / "sub" / "c.png"));
}

TEST_F(Grants, AFileGrantedForGoodDuringTheRunKeepsItsGrant) {
  const fs::path file = touch(files_ / "keep.fountain");
  const fs::path other = touch(files_ / "other.fountain");
  {
    auto h = run();
    drop(h, {file.string(), other.string()});
    EXPECT_EQ(notes().size(), 2u);
    // The user then picks the same file in a dialog: a grant for good.
    ASSERT_TRUE(scope(h).allow_file(file));
    // The lasting grant strikes the file's own note and leaves the other one. If the note stayed,
    // the next start would take away a grant the user made for good.
    EXPECT_EQ(notes(), (std::vector<std::string>{other.string()}));
  }
  auto h = run();
  EXPECT_TRUE(scope(h).is_allowed(file));
  EXPECT_FALSE(scope(h).is_allowed(other));
}

TEST_F(Grants, TheNoteListKeepsTheNewestTwoThousand) {
  auto h = run(false);
  std::string list = "[";
  // Builds a full list by hand, `/n/0` to `/n/1999`. One more path makes 2001, so the oldest,
  // `/n/0`, falls out and `/n/1` becomes the first.
  for (int i = 0; i < 2000; ++i) list += (i ? ",\"/n/" : "\"/n/") + std::to_string(i) + "\"";
  write_text(notes_file(), list + "]");
  const fs::path file = touch(files_ / "new.txt");
  grant_scope_paths(*h.app, {"file://" + file.string()});
  auto n = notes();
  ASSERT_EQ(n.size(), 2000u);
  EXPECT_EQ(n.front(), "/n/1");
  EXPECT_EQ(n.back(), file.string());

  // A path noted again moves to the newest end.
  const fs::path again = touch(files_ / "again.txt");
  write_text(notes_file(), "[\"" + again.string() + "\",\"/b\",\"/c\"]");
  // The path stood first of three. It is moved rather than repeated, so the list keeps its length
  // and the path counts as the newest.
  grant_scope_paths(*h.app, {again.string()});
  EXPECT_EQ(notes(), (std::vector<std::string>{"/b", "/c", again.string()}));
  // The list names files the user has opened, so other users of the machine must not be able to
  // read it.
  EXPECT_EQ(fs::status(notes_file()).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(Grants, ASavedScopeThatCannotBeReadIsLeftAsItIs) {
  // In the written form an 8-byte count and an 8-byte length come first, so offset 16 is the slash
  // of `/x`; replacing it with FF breaks only the encoding. The second case promises nine texts
  // and then ends.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"trailing byte", write_persisted_scope({{"/x"}, {}}) + "!"},
      {"count above the bytes left", std::string("\x09\0\0\0\0\0\0\0", 8)},
      {"invalid UTF-8", write_persisted_scope({{"/x"}, {}}).replace(16, 1, "\xFF")},
  };
  for (const auto& [what, bytes] : broken) {
    write_text(saved_file(), bytes);
    write_text(notes_file(), R"(["/x"])");
    log::Capture capture;
    auto h = run(false);
    // Called on its own, without the persistence plugin, so that nothing else could write the
    // saved file. Both files must come through unchanged: the bytes are not replaced by an empty
    // scope, and the note remains for a later start.
    drop_run_grants(*h.app);
    EXPECT_EQ(read_text(saved_file()), bytes) << what;
    EXPECT_EQ(notes(), (std::vector<std::string>{"/x"})) << what;
    EXPECT_EQ(capture.messages(log::Level::warn, kLogTarget),
              (std::vector<std::string>{"the saved file scope has a shape this cannot read; left as it is"}));
  }
}

TEST_F(Grants, TidyingRewritesOnlyWhenSomethingWasDropped) {
  // Nothing of the notes in the saved scope: the file stays the same file; the notes go.
  ASSERT_TRUE(save_persisted_scope(saved_file(), {{"/kept"}, {"/closed"}}));
  write_text(notes_file(), R"(["/elsewhere"])");
  // Comparing contents would not show a needless rewrite with the same bytes, so the file's
  // identity is compared instead.
  const ino_t before = inode(saved_file());
  auto h = run(false);
  drop_run_grants(*h.app);
  EXPECT_EQ(inode(saved_file()), before);
  EXPECT_FALSE(fs::exists(notes_file()));

  // No saved scope at all: the notes go and nothing is written.
  fs::remove(saved_file());
  write_text(notes_file(), R"(["/elsewhere"])");
  drop_run_grants(*h.app);
  EXPECT_FALSE(fs::exists(notes_file()));
  EXPECT_FALSE(fs::exists(saved_file()));

  // No notes: the saved scope is not even read.
  write_text(saved_file(), "not a scope");
  // This capture also covers the last step below, where exactly one warning is expected, so the
  // step without notes must stay silent.
  log::Capture capture;
  drop_run_grants(*h.app);
  EXPECT_TRUE(capture.messages(log::Level::warn).empty());

  // A saved scope that cannot be read now keeps the notes for the next start.
  fs::remove(saved_file());
  // A folder in the place of the file makes the read fail with a system error, which is reported
  // differently from bytes that were read but have the wrong shape.
  fs::create_directories(saved_file());
  write_text(notes_file(), R"(["/x"])");
  drop_run_grants(*h.app);
  EXPECT_EQ(notes(), (std::vector<std::string>{"/x"}));
  EXPECT_EQ(capture.messages(log::Level::warn, kLogTarget),
            (std::vector<std::string>{"could not read the saved file scope: Is a directory"}));
}

// The order inside the tidy matters: the notes may go only once the saved scope has been written.
// If they went first and the write failed, `/x` would stay saved with nothing left to mark it as a
// grant for one run.
TEST_F(Grants, ATidyThatCannotBeWrittenKeepsTheNotes) {
  ASSERT_TRUE(save_persisted_scope(saved_file(), {{"/x", "/y"}, {}}));
  write_text(notes_file(), R"(["/x"])");
  log::Capture capture;
  auto h = run(false);
  {
    // The disk takes no more bytes.
    test::FileSizeLimit full(4);
    drop_run_grants(*h.app);
  }
  EXPECT_EQ(saved().allowed, (std::vector<std::string>{"/x", "/y"}));
  EXPECT_EQ(notes(), (std::vector<std::string>{"/x"}));
  auto warnings = capture.messages(log::Level::warn, kLogTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("could not tidy the saved file scope: ")) << warnings[0];
}

TEST_F(Grants, PrivateFilesAreForbiddenAndNeverNoted) {
  // Only this file and the one below are created. The other names checked are forbidden without
  // existing, so a file that appears later is covered as well.
  const fs::path mcp = touch(config() / "mcp.json", "{}");
  const fs::path work = touch(data() / "round-trip" / "job" / "a.psd");
  log::Capture capture;
  auto h = run();
  for (const auto& p : {mcp, config() / "python.json", config() / "ai_endpoints.json", work, data() / "round-trip"})
    EXPECT_TRUE(is_path_forbidden(*h.app, p)) << p;
  EXPECT_TRUE(is_path_forbidden(*h.app, saved_file()));
  // Single files are closed in the configuration folder, not the folder as a whole.
  EXPECT_FALSE(is_path_forbidden(*h.app, config() / "other.json"));

  // `run()` has already forbidden both paths, so each grant fails with its own warning, in the
  // order of the drop, and no notes file is created.
  drop(h, {mcp.string(), work.string()});
  EXPECT_FALSE(is_path_in_scope(*h.app, mcp));
  EXPECT_FALSE(fs::exists(notes_file())) << "a refused grant must not be noted as made";
  EXPECT_EQ(capture.messages(log::Level::warn, kLogTarget),
            (std::vector<std::string>{"could not allow File(\"" + mcp.string() + "\") for the page: forbidden path: " +
                                          mcp.string(),
                                      "could not allow File(\"" + work.string() + "\") for the page: forbidden path: " +
                                          work.string()}));
}

TEST_F(Grants, HostilePathsFromAPageOrASecondLaunch) {
  const fs::path granted = files_ / "granted";
  const fs::path secret = touch(files_ / "outside" / "secret.txt");
  fs::create_directories(granted);
  fs::create_symlink(files_ / "outside", granted / "way-out");
  auto h = run();
  grant_scope_paths(*h.app, {"file://" + granted.string()});
  // The file does not exist; a path is judged by where it would lie.
  EXPECT_TRUE(is_path_in_scope(*h.app, granted / "x.txt"));
  // Both paths begin with the granted folder as text but land in `outside`, one through the link
  // and one through the parent step.
  EXPECT_FALSE(is_path_in_scope(*h.app, granted / "way-out" / "secret.txt"));
  EXPECT_FALSE(is_path_in_scope(*h.app, granted / ".." / "outside" / "secret.txt"));
  // A NUL cannot smuggle a shorter path past the tests.
  grant_scope_paths(*h.app, {"file://" + secret.string() + "%00/x", secret.string() + std::string(1, '\0') + "x"});
  EXPECT_FALSE(is_path_in_scope(*h.app, secret));

  // A name that is not UTF-8 is granted for this run but never noted or saved.
  const fs::path latin1 = touch(files_ / std::string("sc\xE8ne.txt"));
  grant_scope_paths(*h.app, {"file://" + files_.string() + "/sc%E8ne.txt"});
  EXPECT_TRUE(is_path_in_scope(*h.app, latin1));
  // Reading the saved scope fails on text that is not UTF-8, so a single such name in it would
  // make every other saved grant unreadable too.
  EXPECT_EQ(notes(), (std::vector<std::string>{granted.string()}));
  EXPECT_TRUE(read_persisted_scope(read_text(saved_file()))) << "the saved scope stays readable";

  // A very long name at the end of a deep path.
  fs::path deep = files_;
  while (deep.native().size() + 256 < 4000) deep /= std::string(255, 'a' + static_cast<char>(deep.native().size() % 26));
  // Each level adds 256 bytes, a slash and a name of 255, the longest Linux takes. The loop stops
  // below 4000, which leaves room under the 4096-byte path limit for the `/x` asked about below.
  fs::create_directories(deep);
  grant_scope_paths(*h.app, {deep.string()});
  EXPECT_TRUE(is_path_in_scope(*h.app, deep / "x"));
  EXPECT_EQ(notes().back(), deep.string());
}

TEST_F(Grants, TheSavedScopeComesBackAtTheNextStart) {
  const fs::path folder = files_ / "picked";
  fs::create_directories(folder);
  {
    auto h = run();
    // Made directly on the scope with the default lifetime, which is lasting, so there is no note
    // and the next start leaves it in the saved scope.
    ASSERT_TRUE(scope(h).allow_directory(folder, false));  // chosen in a dialog: for good
  }
  auto h = run();
  EXPECT_TRUE(scope(h).is_allowed(folder / "a.txt"));
  EXPECT_FALSE(scope(h).is_allowed(folder / "sub" / "a.txt"));
  EXPECT_TRUE(is_path_forbidden(*h.app, config() / "mcp.json"));
  // Each pattern is saved once however many starts it went through.
  auto forbidden = saved().forbidden;
  // Every start forbids the private files again and also restores the saved patterns, so a missing
  // duplicate check would show after two starts. Sorting puts equal patterns side by side, where
  // `adjacent_find` sees them.
  std::sort(forbidden.begin(), forbidden.end());
  EXPECT_EQ(std::adjacent_find(forbidden.begin(), forbidden.end()), forbidden.end());
}

TEST_F(Grants, WithoutAScopeNothingIsGrantedAndEverythingIsForbidden) {
  // Built without the file-system plugin, so there is no scope to ask. Each function has to cope
  // with that and give the closed answer: not in scope, forbidden, not granted.
  auto h = shell::testing::build(shell::Builder());
  const fs::path file = touch(files_ / "a.txt");
  grant_scope_paths(*h.app, {file.string()});
  forbid_private_files(*h.app);
  upgrade_folder_sync_grants(*h.app);
  EXPECT_FALSE(is_path_in_scope(*h.app, file));
  EXPECT_TRUE(is_path_forbidden(*h.app, file));
  EXPECT_FALSE(folder_sync_granted(*h.app, files_.string()));
  EXPECT_FALSE(fs::exists(notes_file()));
  // The upgrade must not leave its file behind when it had no scope to work on.
  EXPECT_FALSE(fs::exists(data() / kFolderSyncDone));
  EXPECT_TRUE(h.app->add_plugin(make_persistence_plugin()));
}

}  // namespace
}  // namespace qm::file_scope
