// The commit stage of a move (which old copies go, which stay and why) and the file listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "folder_sync/commands.h"
#include "folder_sync/commit.h"
#include "folder_sync/journal.h"
#include "folder_sync/support.h"

namespace qm::folder_sync {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::set_mtime;
using testing::write_text;

// Most tests here run the real copy stage first, so the commit works from a journal the
// application wrote itself, then change the folders or that journal before committing. The helper
// commits project "p1", the id the default request carries.
class FolderSyncCommit : public testing::MoveTest {
 protected:
  // A failed ASSERT returns from this helper but not from the calling test, which then goes on
  // without a finished copy.
  void copy(std::vector<CopyItem> items, std::vector<std::string> prune = {}) {
    CopyRequest r = request(std::move(items));
    r.prune_dirs = std::move(prune);
    auto got = folder_sync_migrate_copy(app(), r, {});
    ASSERT_TRUE(got) << got.message();
  }

  Result<CommitReport> commit() { return folder_sync_migrate_commit(app(), "p1"); }
};

TEST_F(FolderSyncCommit, WithoutAJournalThereIsNothingToDo) {
  auto r = commit();
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(rec::write(*r), R"({"removed":0,"changed":[],"kept":[]})");
  // The id is checked before the missing journal counts as success, so a bad id is an error and
  // not an empty report.
  EXPECT_EQ(folder_sync_migrate_commit(app(), "a.b").message(), "bad project id");
}

// The commit compares each old file with the size and time journaled by the copy. Of the 13 items,
// 3 are removed, 3 are reported as changed and 3 as kept. The other 4 (gone, never there, now a
// folder, now a link) appear in no list.
TEST_F(FolderSyncCommit, RemovesOnlyUnchangedOldCopiesTheRequestMarked) {
  for (const char* name : {"moved.txt", "touched.txt", "grown.txt", "stays.txt", "skip.txt", "skip-disposable.txt",
                           "same.txt", "same-touched.txt", "gone.txt", "now-folder.txt", "now-link.txt",
                           "copy-lost.txt"}) {
    write_text(from_ / name, std::string("old ") + name);
    // A fixed time makes the later one-second change certain to show, however fast the test runs.
    set_mtime(from_ / name, 1600000000);
  }
  for (const char* name : {"skip.txt", "skip-disposable.txt"}) write_text(to_ / name, "already there");
  // Same bytes on both sides: keep_both then counts the item as identical and makes no second
  // copy, and the old file may still go.
  for (const char* name : {"same.txt", "same-touched.txt"}) write_text(to_ / name, std::string("old ") + name);
  // The first flag marks the old copy for removal. A skipped item needs the second flag as well,
  // because the new folder holds different content under that name: skip.txt stays,
  // skip-disposable.txt goes.
  copy({{"moved.txt", OnConflict::overwrite, true},
        {"touched.txt", OnConflict::overwrite, true},
        {"grown.txt", OnConflict::overwrite, true},
        {"stays.txt", OnConflict::overwrite, false},
        {"skip.txt", OnConflict::skip, true, false},
        {"skip-disposable.txt", OnConflict::skip, true, true},
        {"same.txt", OnConflict::keep_both, true},
        {"same-touched.txt", OnConflict::keep_both, true},
        {"gone.txt", OnConflict::overwrite, true},
        {"now-folder.txt", OnConflict::overwrite, true},
        {"now-link.txt", OnConflict::overwrite, true},
        {"copy-lost.txt", OnConflict::overwrite, true},
        {"never-there.txt", OnConflict::overwrite, true}});

  // What happens to the old folder between the copy and the commit.
  set_mtime(from_ / "touched.txt", 1600000001);
  // The text grows from 13 to 22 bytes while the time is set back to the journaled one, so the
  // size alone must give the change away.
  write_text(from_ / "grown.txt", "old grown.txt and more");
  set_mtime(from_ / "grown.txt", 1600000000);
  set_mtime(from_ / "same-touched.txt", 1600000009);
  fs::remove(from_ / "gone.txt");
  fs::remove(from_ / "now-folder.txt");
  fs::create_directories(from_ / "now-folder.txt");
  fs::remove(from_ / "now-link.txt");
  // The link leads to a regular file, so a check that followed it would see a file here and not
  // the link.
  fs::create_symlink(from_ / "stays.txt", from_ / "now-link.txt");
  // The new copy is lost: the old one is then the only one left and stays.
  fs::remove(to_ / "copy-lost.txt");

  auto r = commit();
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->removed, 3u);
  // Both lists follow the order of the request, not the alphabet.
  EXPECT_EQ(r->changed, (std::vector<std::string>{"touched.txt", "grown.txt", "same-touched.txt"}));
  EXPECT_EQ(r->kept, (std::vector<std::string>{"stays.txt", "skip.txt", "copy-lost.txt"}));
  EXPECT_FALSE(fs::exists(from_ / "moved.txt"));
  EXPECT_FALSE(fs::exists(from_ / "skip-disposable.txt"));
  EXPECT_FALSE(fs::exists(from_ / "same.txt"));
  for (const char* name : {"touched.txt", "grown.txt", "same-touched.txt", "stays.txt", "skip.txt", "copy-lost.txt"})
    EXPECT_TRUE(fs::is_regular_file(from_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(from_ / "now-folder.txt"));
  EXPECT_TRUE(fs::is_symlink(from_ / "now-link.txt"));
  // The new folder is as the copy left it.
  EXPECT_EQ(read_text(to_ / "moved.txt"), "old moved.txt");
  EXPECT_EQ(read_text(to_ / "skip-disposable.txt"), "already there");
  // value() holds an optional: the read succeeds and finds no journal. The journal goes even
  // though some old copies stayed.
  EXPECT_FALSE(read_marker(journals(), "p1").value());

  // A second commit finds no journal.
  EXPECT_EQ(rec::write(commit().value()), R"({"removed":0,"changed":[],"kept":[]})");
}

TEST_F(FolderSyncCommit, AnOldCopyReachedThroughTheNewFolderIsNeverRemoved) {
  write_text(from_ / "shared" / "f.txt", "f");
  // The new folder reaches the very same file through a link: the copy is not written through it.
  fs::create_directory_symlink(from_ / "shared", to_ / "shared");
  // Called directly because the copy() helper asserts success, and this copy must fail.
  auto got = folder_sync_migrate_copy(app(), request({{"shared/f.txt", OnConflict::overwrite, true}}), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "create folder: Too many levels of symbolic links");
  // The failed copy was undone on the spot and left no journal, hence the empty report.
  EXPECT_EQ(rec::write(commit().value()), R"({"removed":0,"changed":[],"kept":[]})");
  EXPECT_EQ(read_text(from_ / "shared" / "f.txt"), "f");
  EXPECT_TRUE(fs::is_symlink(to_ / "shared"));

  // A journal naming that destination (as an earlier version could write) removes nothing either.
  Marker m = new_marker(request({{"shared/f.txt", OnConflict::overwrite, true}}));
  m.phase = MovePhase::copied;
  m.items[0].outcome = ItemOutcome::copied;
  m.items[0].dest_rel = "shared/f.txt";
  struct stat st {};
  ASSERT_EQ(::lstat((from_ / "shared" / "f.txt").c_str(), &st), 0);
  // Size (one byte, "f") and time match the old file, so it cannot pass as changed. What must save
  // it is that the destination, followed through the link, is the old file itself.
  m.items[0].size = 1;
  m.items[0].mtime = modified_time(st);
  ASSERT_TRUE(write_marker(journals(), m));
  auto r = commit();
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->removed, 0u);
  // Kept, although a file does exist at the destination path: removing the old one would destroy
  // the sole copy.
  EXPECT_EQ(r->kept, std::vector<std::string>{"shared/f.txt"});
  EXPECT_EQ(read_text(from_ / "shared" / "f.txt"), "f");
}

TEST_F(FolderSyncCommit, ACopyThatDidNotFinishCanOnlyBeUndone) {
  write_text(from_ / "a.txt", "a");
  copy({{"a.txt", OnConflict::overwrite, true}});
  // The first value() unwraps the result of the read, the second the optional journal.
  Marker m = read_marker(journals(), "p1").value().value();
  m.phase = MovePhase::copying;
  ASSERT_TRUE(write_marker(journals(), m));
  EXPECT_EQ(commit().message(), "the copy did not finish; it can only be undone");
  EXPECT_TRUE(fs::exists(from_ / "a.txt"));
  // The refusal leaves the phase as it was, so the move can still be undone.
  EXPECT_EQ(read_marker(journals(), "p1").value()->phase, MovePhase::copying);
}

TEST_F(FolderSyncCommit, ACommitCutShortIsFinishedByTheNextOne) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_text(from_ / name, name);
  copy({{"a.txt", OnConflict::overwrite, true}, {"b.txt", OnConflict::overwrite, true},
        {"c.txt", OnConflict::overwrite, true}});
  // The first commit wrote its phase and removed one old copy before the application stopped.
  Marker m = read_marker(journals(), "p1").value().value();
  m.phase = MovePhase::removing;
  ASSERT_TRUE(write_marker(journals(), m));
  // The journal still lists a.txt, so the next commit has to accept an old copy that is already
  // gone.
  fs::remove(from_ / "a.txt");
  auto pending = folder_sync_migrations_pending(app());
  ASSERT_EQ(pending.value().size(), 1u);
  EXPECT_EQ(pending.value()[0].phase, MovePhase::removing);
  auto r = commit();
  ASSERT_TRUE(r) << r.message();
  // The count covers this run alone: b.txt and c.txt, not the a.txt removed before it.
  EXPECT_EQ(r->removed, 2u);
  EXPECT_TRUE(fs::is_empty(from_));
  EXPECT_TRUE(folder_sync_migrations_pending(app())->empty());
}

TEST_F(FolderSyncCommit, PruneDirsGoWhenEmptyInTheOrderGiven) {
  write_text(from_ / "p" / "c" / "f.txt", "f");
  write_text(from_ / "q" / "c" / "f.txt", "f");
  write_text(from_ / "r" / "f.txt", "f");
  write_text(from_ / "r" / "other.txt", "the user's");
  // Each folder gets one try, in this order. "p" comes before "p/c", is not empty yet and stays;
  // "q/c" comes before "q", so both go. "r" stays because of other.txt.
  copy({{"p/c/f.txt", OnConflict::overwrite, true},
        {"q/c/f.txt", OnConflict::overwrite, true},
        {"r/f.txt", OnConflict::overwrite, true}},
       {"p", "p/c", "q/c", "q", "r"});
  // A journal edited outside the application cannot make the commit reach outside the old folder.
  fs::create_directories(home_ / "x");
  Marker m = read_marker(journals(), "p1").value().value();
  // Added to the journal because the copy stage checks the prune folders of a request. The target
  // is empty, so being non-empty cannot be what protects it.
  m.prune_dirs.push_back("../x");
  ASSERT_TRUE(write_marker(journals(), m));
  auto r = commit();
  // The bad entry does not fail the commit.
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->removed, 3u);
  EXPECT_TRUE(fs::is_directory(from_ / "p"));  // still held its child at its turn
  EXPECT_FALSE(fs::exists(from_ / "p" / "c"));
  EXPECT_FALSE(fs::exists(from_ / "q"));
  EXPECT_EQ(read_text(from_ / "r" / "other.txt"), "the user's");
  EXPECT_TRUE(fs::is_directory(from_));
  EXPECT_TRUE(fs::is_directory(home_ / "x"));
}

class FolderSyncList : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    root_ = home_ / "Sync";
    choose(root_);
  }
  // On an error the test is marked failed and the result is an empty list. An ASSERT cannot be
  // used in a function that returns a value.
  std::vector<std::string> rels(const std::vector<std::string>& prefixes) {
    auto got = folder_sync_list(app(), root_.string(), prefixes);
    EXPECT_TRUE(got) << got.message();
    std::vector<std::string> out;
    for (const auto& f : got.value_or({})) out.push_back(f.rel);
    return out;
  }
  fs::path root_;
};

// Byte order puts "Z" (0x5A) before "b" (0x62), and "a/b.txt" before "a/b/x.txt" because "."
// (0x2E) sorts before "/" (0x2F). The prefixes "a" and "a/b" overlap, yet x.txt is listed once.
TEST_F(FolderSyncList, ListsEachFileOnceInByteOrder) {
  write_text(root_ / "a" / "b" / "x.txt", "xx");
  set_mtime(root_ / "a" / "b" / "x.txt", 1700000000, 123456789);
  write_text(root_ / "a" / "Z.txt", "z");
  write_text(root_ / "a" / "b.txt", "b");
  write_text(root_ / "top.txt", "t");
  fs::create_symlink(root_ / "top.txt", root_ / "a" / "link.txt");
  // Leads back to the root, so walking into it would come round to itself again.
  fs::create_directory_symlink(root_, root_ / "a" / "loop");

  // Links are listed (a move takes them as links), never walked into.
  EXPECT_EQ(rels({"a", "a/b"}),
            (std::vector<std::string>{"a/Z.txt", "a/b.txt", "a/b/x.txt", "a/link.txt", "a/loop"}));
  // A leading slash is dropped, and a prefix may name a single file.
  EXPECT_EQ(rels({"/top.txt"}), std::vector<std::string>{"top.txt"});
  // No prefixes means no files, not the whole folder.
  EXPECT_TRUE(rels({}).empty());
  EXPECT_TRUE(rels({"missing"}).empty());
  auto full = folder_sync_list(app(), root_.string(), {"a\\b"});
  ASSERT_TRUE(full);
  // The backslash in the prefix counts as a separator, and the path comes back with slashes.
  // Nanoseconds are cut to milliseconds: 123456789 becomes 123.
  EXPECT_EQ(rec::write(*full), R"([{"rel":"a/b/x.txt","size":2,"mtimeMs":1700000000123}])");
  // One bad prefix fails the whole call, even beside a good one. "/" has nothing left without its
  // slash and does not stand for the root.
  EXPECT_EQ(folder_sync_list(app(), root_.string(), {"a", "/"}).message(), "empty path");
  EXPECT_EQ(folder_sync_list(app(), root_.string(), {"../x"}).message(), "unsafe path: ../x");
  EXPECT_EQ(folder_sync_list(app(), (tmp_ / "other").string(), {"a"}).message(),
            "that folder was not chosen in this app; choose it again");
}

}  // namespace
}  // namespace qm::folder_sync
