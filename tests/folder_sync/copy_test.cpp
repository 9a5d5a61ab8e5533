// The copy stage of a move and its undo: outcomes per conflict rule, the journal as it is left on
// disk, progress, refusals, failures undone on the spot, and a move cut short and undone later.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "folder_sync/commands.h"
#include "folder_sync/copy.h"
#include "folder_sync/journal.h"
#include "folder_sync/support.h"

namespace qm::folder_sync {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::set_mtime;
using testing::write_text;

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class FolderSyncCopy : public testing::MoveTest {
 protected:
  Result<CopyReport> copy(const CopyRequest& r) {
    return folder_sync_migrate_copy(app(), r, [this](const Progress& p) {
      progress_.push_back(p);
      return true;
    });
  }

  std::optional<Marker> journal(const std::string& id = "p1") { return read_marker(journals(), id).value(); }

  std::vector<Progress> progress_;
};

TEST_F(FolderSyncCopy, CopiesVerifiesAndRecordsEveryItem) {
  write_text(from_ / "media" / "deep" / "clip.mp4", "clip bytes");
  set_mtime(from_ / "media" / "deep" / "clip.mp4", 1700000000, 5);
  write_text(from_ / "notes.txt", "new notes");
  write_text(to_ / "notes.txt", "old notes");
  write_text(from_ / "keep.txt", "mine");
  write_text(to_ / "keep.txt", "theirs");
  fs::create_directories(from_ / "folder");
  fs::create_symlink(from_ / "notes.txt", from_ / "link.txt");

  CopyRequest r = request({{"media/deep/clip.mp4", OnConflict::skip, true, false},
                           {"notes.txt", OnConflict::overwrite, true, false},
                           {"keep.txt", OnConflict::skip, false, false},
                           {"folder", OnConflict::overwrite, false, false},
                           {"link.txt", OnConflict::overwrite, false, false},
                           {"absent.txt", OnConflict::overwrite, false, false}});
  r.prune_dirs = {"media/deep", "media"};
  r.meta = rec::parse(R"({"z":1,"a":{"y":2,"b":3}})").value();
  auto report = copy(r);
  ASSERT_TRUE(report) << report.message();
  // The link is moved as a link; its target's bytes are not copied.
  EXPECT_EQ(rec::write(*report), R"({"copied":3,"identical":0,"skipped":1,"missing":2,"renamed":[],"bytes":19})");
  ASSERT_TRUE(fs::is_symlink(to_ / "link.txt"));
  EXPECT_EQ(fs::read_symlink(to_ / "link.txt"), from_ / "notes.txt");

  EXPECT_EQ(read_text(to_ / "media" / "deep" / "clip.mp4"), "clip bytes");
  EXPECT_EQ(read_text(to_ / "notes.txt"), "new notes");
  EXPECT_EQ(read_text(to_ / "keep.txt"), "theirs");
  EXPECT_FALSE(fs::exists(to_ / "folder"));
  EXPECT_FALSE(fs::exists(to_ / "media" / "deep" / ".clip.mp4.quillmoor-migrate"));
  // The copy keeps the source's last-write time.
  struct stat st {};
  ASSERT_EQ(::stat((to_ / "media" / "deep" / "clip.mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);

  ASSERT_EQ(progress_.size(), 6u);
  EXPECT_EQ(rec::write(progress_[0]), R"({"done":1,"total":6,"bytes":10,"rel":"media/deep/clip.mp4"})");
  EXPECT_EQ(rec::write(progress_[1]), R"({"done":2,"total":6,"bytes":19,"rel":"notes.txt"})");
  EXPECT_EQ(rec::write(progress_[5]), R"({"done":6,"total":6,"bytes":19,"rel":"absent.txt"})");

  auto m = journal();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->phase, MovePhase::copied);
  EXPECT_EQ(m->created_dirs, (std::vector<std::string>{"media", "media/deep"}));
  EXPECT_EQ(m->prune_dirs, r.prune_dirs);
  EXPECT_EQ(m->meta, r.meta);
  const MarkerItem& clip = m->items[0];
  EXPECT_EQ(clip.outcome, ItemOutcome::copied);
  EXPECT_EQ(clip.dest_rel, "media/deep/clip.mp4");
  EXPECT_TRUE(clip.created);
  EXPECT_EQ(clip.size, 10u);
  EXPECT_EQ(clip.mtime, (FileTime{1700000000, 5}));
  EXPECT_EQ(clip.hash, hash_file(from_ / "media" / "deep" / "clip.mp4").value().hex);
  EXPECT_FALSE(m->items[1].created);  // overwrite: the file was there before
  EXPECT_EQ(m->items[2].outcome, ItemOutcome::skipped);
  for (size_t i : {3, 5}) EXPECT_EQ(m->items[i].outcome, ItemOutcome::missing) << i;
  EXPECT_EQ(m->items[4].outcome, ItemOutcome::copied);
  EXPECT_EQ(m->items[4].size, (from_ / "notes.txt").string().size());

  auto pending = folder_sync_migrations_pending(app());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_NE(rec::write(*pending).find(R"("meta":{"a":{"b":3,"y":2},"z":1})"), std::string::npos);
}

TEST_F(FolderSyncCopy, KeepBothFindsIdenticalFilesOrAFreeName) {
  write_text(from_ / "same.png", "pixels");
  write_text(to_ / "same.png", "pixels");
  write_text(from_ / "a.png", "new");
  write_text(to_ / "a.png", "old");
  write_text(from_ / "b.png", "new b");
  write_text(to_ / "b.png", "old b");
  write_text(to_ / "b (2).png", "older b");
  write_text(from_ / ".env", "X=1");
  write_text(to_ / ".env", "X=2");
  write_text(from_ / "sub" / "README", "read me");
  write_text(to_ / "sub" / "README", "read me too");
  // A link that leads nowhere still takes its name.
  write_text(from_ / "c.txt", "c");
  write_text(to_ / "c.txt", "other c");
  fs::create_symlink(to_ / "nowhere", to_ / "c (2).txt");

  auto report = copy(request({{"same.png", OnConflict::keep_both},
                              {"a.png", OnConflict::keep_both},
                              {"b.png", OnConflict::keep_both},
                              {".env", OnConflict::keep_both},
                              {"sub/README", OnConflict::keep_both},
                              {"c.txt", OnConflict::keep_both}}));
  ASSERT_TRUE(report) << report.message();
  EXPECT_EQ(report->identical, 1u);
  EXPECT_EQ(report->copied, 5u);
  EXPECT_EQ(report->renamed, (std::vector<Renamed>{{"a.png", "a (2).png"},
                                                    {"b.png", "b (3).png"},
                                                    {".env", ".env (2)"},
                                                    {"sub/README", "sub/README (2)"},
                                                    {"c.txt", "c (3).txt"}}));
  EXPECT_EQ(read_text(to_ / "a.png"), "old");
  EXPECT_EQ(read_text(to_ / "a (2).png"), "new");
  EXPECT_EQ(read_text(to_ / "b (3).png"), "new b");
  EXPECT_EQ(read_text(to_ / ".env (2)"), "X=1");
  EXPECT_EQ(read_text(to_ / "sub" / "README (2)"), "read me");
  EXPECT_TRUE(fs::is_symlink(to_ / "c (2).txt"));
  auto m = journal();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->items[0].outcome, ItemOutcome::identical);
  EXPECT_FALSE(m->items[0].created);
  EXPECT_EQ(m->items[0].dest_rel, "same.png");
  EXPECT_EQ(m->items[0].size, 6u);
  EXPECT_EQ(m->items[1].dest_rel, "a (2).png");
  EXPECT_TRUE(m->items[1].created);
  EXPECT_TRUE(m->created_dirs.empty());
}

TEST_F(FolderSyncCopy, TheJournalOnDiskFollowsEachStep) {
  write_text(from_ / "a.txt", "a");
  write_text(from_ / "b.txt", "b");
  write_text(to_ / "b.txt", "there");
  std::vector<std::string> seen;  // the first item's outcome on disk as each progress record goes out
  auto got = folder_sync_migrate_copy(
      app(),
      request({{"absent.txt", OnConflict::overwrite}, {"a.txt", OnConflict::overwrite}, {"b.txt", OnConflict::skip}}),
      [&](const Progress&) {
        auto m = journal();
        std::string line(rec::name_of(m->items[0].outcome));
        for (size_t i = 1; i < m->items.size(); ++i) line += " " + std::string(rec::name_of(m->items[i].outcome));
        seen.push_back(line);
        return false;  // a record the page did not take: the copy goes on
      });
  ASSERT_TRUE(got) << got.message();
  // Every item is planned (and its outcome or destination journaled) before the copies start; a
  // copy is journaled as copied before its progress record goes out.
  EXPECT_EQ(seen, (std::vector<std::string>{"missing pending skipped", "missing copied skipped",
                                            "missing copied skipped"}));
  EXPECT_EQ(journal()->phase, MovePhase::copied);
}

TEST_F(FolderSyncCopy, AnEmptyRequestLeavesAJournalInPhaseCopied) {
  auto report = copy(request({}));
  ASSERT_TRUE(report) << report.message();
  EXPECT_EQ(*report, CopyReport{});
  EXPECT_TRUE(progress_.empty());
  ASSERT_TRUE(journal());
  EXPECT_EQ(journal()->phase, MovePhase::copied);
}

TEST_F(FolderSyncCopy, Refusals) {
  write_text(from_ / "a.txt", "a");
  const fs::path elsewhere = home_ / "Elsewhere";
  fs::create_directories(elsewhere);
  choose(elsewhere);
  const fs::path unchosen = tmp_ / "unchosen";
  fs::create_directories(unchosen);

  struct Case {
    std::string name;
    std::function<void(CopyRequest&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"not a sync folder", [&](CopyRequest& r) { r.from = elsewhere.string(); },
       "the old folder is not a Folder Sync folder"},
      {"old folder missing", [&](CopyRequest& r) { r.from = (home_ / "gone").string(); },
       "old folder: No such file or directory"},
      {"new folder not chosen", [&](CopyRequest& r) { r.to = unchosen.string(); },
       "that folder was not chosen in this app; choose it again"},
      {"new folder missing", [&](CopyRequest& r) { r.to = (to_ / "missing").string(); },
       "the new folder is not available"},
      {"same folder", [&](CopyRequest& r) { r.to = (from_ / "." ).string(); }, "the folders are the same"},
      {"unsafe item", [&](CopyRequest& r) { r.items.push_back({"../outside.txt", OnConflict::overwrite}); },
       "unsafe path: ../outside.txt"},
      {"unsafe prune", [&](CopyRequest& r) { r.prune_dirs = {"/"}; }, "empty path"},
      {"bad project", [&](CopyRequest& r) { r.project_id = "a/b"; }, "bad project id"},
  };
  for (const auto& c : cases) {
    CopyRequest r = request({{"a.txt", OnConflict::overwrite}});
    c.change(r);
    auto got = copy(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.message(), c.error) << c.name;
    EXPECT_TRUE(pending_markers(journals()).empty()) << c.name;
    EXPECT_FALSE(fs::exists(to_ / "a.txt")) << c.name;
  }

  // The old folder itself must have been chosen too.
  sync_folder(unchosen);
  CopyRequest r = request({});
  r.from = unchosen.string();
  EXPECT_EQ(copy(r).message(), "that folder was not chosen in this app; choose it again");

  // No settings at all.
  fs::remove(data() / file_scope::kSettingsFile);
  EXPECT_EQ(copy(request({})).message(), "Folder Sync is not set up");

  // Relative folders, checked where the move itself starts.
  CopyRequest rel = request({});
  rel.from = "Old";
  EXPECT_EQ(migrate_copy(journals(), rel, {}).message(), "folders must be absolute paths");
}

TEST_F(FolderSyncCopy, ASecondMoveOfTheProjectWaitsForTheFirstToFinish) {
  write_text(from_ / "a.txt", "a");
  write_text(from_ / "b.txt", "b");
  std::string during;
  auto first = folder_sync_migrate_copy(app(), request({{"a.txt", OnConflict::overwrite}}), [&](const Progress&) {
    during = copy(request({{"b.txt", OnConflict::overwrite}})).message();
    return true;
  });
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(during, "a move for this project has not finished yet");
  EXPECT_EQ(copy(request({{"b.txt", OnConflict::overwrite}})).message(),
            "a move for this project has not finished yet");
  EXPECT_FALSE(fs::exists(to_ / "b.txt"));
  // Another project moves freely.
  EXPECT_TRUE(copy(request({{"b.txt", OnConflict::overwrite}}, "p2")));
}

TEST_F(FolderSyncCopy, AFailedCopyIsUndoneAtOnce) {
  write_text(from_ / "sub" / "one.txt", "one");
  write_text(to_ / "kept.txt", "the user's");
  write_text(from_ / "kept.txt", "replacement");
  write_text(from_ / "two.txt", "two");
  fs::create_directories(to_ / "two.txt" / "inside");  // a folder where the copy must go
  auto got = copy(request({{"sub/one.txt", OnConflict::overwrite},
                           {"kept.txt", OnConflict::overwrite},
                           {"two.txt", OnConflict::overwrite},
                           {"never.txt", OnConflict::overwrite}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "place copy: Is a directory");
  // What the move created is gone; what it overwrote keeps the new content; the user's folder stays.
  EXPECT_FALSE(fs::exists(to_ / "sub"));
  EXPECT_EQ(read_text(to_ / "kept.txt"), "replacement");
  EXPECT_TRUE(fs::is_directory(to_ / "two.txt" / "inside"));
  EXPECT_FALSE(fs::exists(to_ / ".two.txt.quillmoor-migrate"));
  EXPECT_FALSE(journal());
  EXPECT_EQ(read_text(from_ / "sub" / "one.txt"), "one");
  EXPECT_EQ(progress_.size(), 2u);
}

// Enough files for several groups of copies under way at once, in many folders.
constexpr int kManyFiles = 2100;
std::string many_name(int i) { return "d" + std::to_string(i % 37) + "/f" + std::to_string(i) + ".txt"; }

TEST_F(FolderSyncCopy, ManyFilesEndAsIfCopiedOneAfterAnother) {
  std::vector<CopyItem> items;
  for (int i = 0; i < kManyFiles; ++i) {
    write_text(from_ / many_name(i), "content of " + std::to_string(i));
    items.push_back({many_name(i), OnConflict::overwrite, true, false});
    if (i != 1500) continue;
    // Items whose outcome depends on copies planned just before them, possibly still under way:
    // the same file twice (the second finds the first's copy), a free name taken by an earlier
    // copy, and a free name that a later item then overwrites.
    items.push_back({many_name(7), OnConflict::skip, true, false});
    write_text(from_ / "m (2).txt", "plain m2");
    write_text(from_ / "m.txt", "new m");
    write_text(to_ / "m.txt", "old m");
    items.push_back({"m (2).txt", OnConflict::overwrite, true, false});
    items.push_back({"m.txt", OnConflict::keep_both, true, false});
    write_text(from_ / "k.txt", "new k");
    write_text(to_ / "k.txt", "old k");
    write_text(from_ / "k (2).txt", "plain k2");
    items.push_back({"k.txt", OnConflict::keep_both, true, false});
    items.push_back({"k (2).txt", OnConflict::overwrite, true, false});
  }
  auto report = copy(request(items));
  ASSERT_TRUE(report) << report.message();
  EXPECT_EQ(report->copied, items.size() - 1);
  EXPECT_EQ(report->skipped, 1u);
  EXPECT_EQ(report->renamed, (std::vector<Renamed>{{"m.txt", "m (3).txt"}, {"k.txt", "k (2).txt"}}));

  for (int i = 0; i < kManyFiles; ++i)
    ASSERT_EQ(read_text(to_ / many_name(i)), "content of " + std::to_string(i)) << many_name(i);
  EXPECT_EQ(read_text(to_ / "m.txt"), "old m");
  EXPECT_EQ(read_text(to_ / "m (2).txt"), "plain m2");
  EXPECT_EQ(read_text(to_ / "m (3).txt"), "new m");
  EXPECT_EQ(read_text(to_ / "k.txt"), "old k");
  EXPECT_EQ(read_text(to_ / "k (2).txt"), "plain k2");

  // Progress in the order of the items, bytes counted as they come.
  ASSERT_EQ(progress_.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(progress_[i].done, i + 1);
    ASSERT_EQ(progress_[i].rel, items[i].rel);
    if (i > 0) {
      ASSERT_GE(progress_[i].bytes, progress_[i - 1].bytes);
    }
  }
  EXPECT_EQ(progress_.back().bytes, report->bytes);

  // The journal holds each item's outcome; the commit then removes every old copy.
  auto m = journal();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->phase, MovePhase::copied);
  for (size_t i = 0; i < m->items.size(); ++i) {
    const MarkerItem& entry = m->items[i];
    if (i == 1501) {
      EXPECT_EQ(entry.outcome, ItemOutcome::skipped);
      continue;
    }
    ASSERT_EQ(entry.outcome, ItemOutcome::copied) << entry.item.rel;
    // "k.txt"'s copy was replaced by the item after it.
    if (i != 1504) {
      ASSERT_EQ(entry.hash, hash_file(to_ / *entry.dest_rel).value().hex) << entry.item.rel;
    }
  }
  EXPECT_FALSE(m->items[1505].created);  // "k (2).txt" overwrote the keep-both copy made just before
  auto committed = folder_sync_migrate_commit(app(), "p1");
  ASSERT_TRUE(committed) << committed.message();
  EXPECT_EQ(committed->removed, items.size() - 2);  // all but the skipped twin and the replaced "k.txt"
  EXPECT_FALSE(fs::exists(from_ / many_name(0)));
}

TEST_F(FolderSyncCopy, AFailureAmongManyCopiesUndoesEveryCopyUnderWay) {
  std::vector<CopyItem> items;
  for (int i = 0; i < kManyFiles; ++i) {
    write_text(from_ / many_name(i), "content of " + std::to_string(i));
    items.push_back({many_name(i), OnConflict::overwrite, true, false});
  }
  write_text(to_ / "kept.txt", "the user's");
  // A folder where a copy must go, in the middle of the list: copies before and after it are under way.
  fs::create_directories(to_ / many_name(1700) / "inside");
  auto got = copy(request(items));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "place copy: Is a directory");
  EXPECT_LE(progress_.size(), 1700u);
  // Nothing the move wrote is left: only the user's file and folder.
  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(to_); it != fs::recursive_directory_iterator(); ++it)
    left.push_back(fs::relative(it->path(), to_).string());
  std::sort(left.begin(), left.end());
  const fs::path blocked = many_name(1700);
  EXPECT_EQ(left, (std::vector<std::string>{blocked.parent_path().string(), blocked.string(),
                                            (blocked / "inside").string(), "kept.txt"}));
  EXPECT_FALSE(journal());
  for (int i = 0; i < kManyFiles; i += 97) EXPECT_EQ(read_text(from_ / many_name(i)), "content of " + std::to_string(i));
}

TEST_F(FolderSyncCopy, ASourceThatChangesWhileItIsCopiedIsRefused) {
  // A file whose size says 0 while it reads as text: what a file that grows under the copy looks like.
  CopyRequest r = request({{"version", OnConflict::overwrite}});
  r.from = "/proc";
  auto got = migrate_copy(journals(), r, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "source changed while copying");
  EXPECT_FALSE(fs::exists(to_ / "version"));
  EXPECT_FALSE(fs::exists(to_ / ".version.quillmoor-migrate"));
  EXPECT_TRUE(pending_markers(journals()).empty());
}

TEST_F(FolderSyncCopy, AMoveCutShortStaysPendingUntilItIsUndone) {
  write_text(from_ / "a" / "one.txt", "one");
  write_text(from_ / "a" / "two.txt", "two");
  write_text(from_ / "three.txt", "three");
  // The application stops after the second item: nothing after it runs, not even the undo.
  auto got = folder_sync_migrate_copy(app(),
                                      request({{"a/one.txt", OnConflict::overwrite},
                                               {"a/two.txt", OnConflict::overwrite},
                                               {"three.txt", OnConflict::overwrite}}),
                                      [](const Progress& p) -> bool {
                                        if (p.done == 2) throw std::runtime_error("power cut");
                                        return true;
                                      });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "folder move stopped: power cut");

  // At the next start the move is listed, blocks a new one, and cannot be committed.
  auto pending = folder_sync_migrations_pending(app());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].phase, MovePhase::copying);
  EXPECT_EQ((*pending)[0].items[2].outcome, ItemOutcome::pending);
  EXPECT_EQ(copy(request({})).message(), "a move for this project has not finished yet");
  EXPECT_EQ(folder_sync_migrate_commit(app(), "p1").message(), "the copy did not finish; it can only be undone");
  EXPECT_EQ(read_text(from_ / "a" / "one.txt"), "one");

  // The user edited one copy meanwhile, and a half-written copy of the third item lies about.
  write_text(to_ / "a" / "two.txt", "edited");
  Marker m = *journal();
  m.items[2].dest_rel = "three.txt";
  m.items[2].created = true;
  ASSERT_TRUE(write_marker(journals(), m));
  write_text(to_ / "three.txt", "thr");
  write_text(to_ / ".three.txt.quillmoor-migrate", "th");

  ASSERT_TRUE(folder_sync_migrate_rollback(app(), "p1"));
  EXPECT_FALSE(fs::exists(to_ / "a" / "one.txt"));
  EXPECT_EQ(read_text(to_ / "a" / "two.txt"), "edited");
  EXPECT_TRUE(fs::is_directory(to_ / "a"));  // still holds the edited file
  EXPECT_FALSE(fs::exists(to_ / "three.txt"));
  EXPECT_FALSE(fs::exists(to_ / ".three.txt.quillmoor-migrate"));
  EXPECT_FALSE(journal());
  EXPECT_TRUE(folder_sync_migrations_pending(app())->empty());
  // The old folder was never touched.
  EXPECT_EQ(read_text(from_ / "a" / "one.txt"), "one");
  EXPECT_EQ(read_text(from_ / "a" / "two.txt"), "two");
  EXPECT_EQ(read_text(from_ / "three.txt"), "three");
  // And the project can move again.
  EXPECT_TRUE(copy(request({{"three.txt", OnConflict::overwrite}})));
}

TEST_F(FolderSyncCopy, RollbackOfACopiedMove) {
  write_text(from_ / "d" / "e" / "f.txt", "f");
  write_text(from_ / "g.txt", "g");
  write_text(to_ / "g.txt", "was there");
  ASSERT_TRUE(copy(request({{"d/e/f.txt", OnConflict::overwrite}, {"g.txt", OnConflict::overwrite}})));
  ASSERT_TRUE(folder_sync_migrate_rollback(app(), "p1"));
  EXPECT_FALSE(fs::exists(to_ / "d"));
  EXPECT_EQ(read_text(to_ / "g.txt"), "g");  // overwritten, not created: left as the copy made it
  EXPECT_FALSE(journal());
  // Nothing to undo.
  EXPECT_TRUE(folder_sync_migrate_rollback(app(), "p1"));
  EXPECT_EQ(folder_sync_migrate_rollback(app(), "p 1").message(), "bad project id");
  // Once old copies are being removed, only finishing is possible.
  ASSERT_TRUE(copy(request({{"d/e/f.txt", OnConflict::overwrite}})));
  Marker m = *journal();
  m.phase = MovePhase::removing;
  ASSERT_TRUE(write_marker(journals(), m));
  EXPECT_EQ(folder_sync_migrate_rollback(app(), "p1").message(),
            "old copies are already being removed; the move can only be finished");
  EXPECT_TRUE(fs::exists(to_ / "d" / "e" / "f.txt"));
  // A journal that does not read blocks every step and stays.
  write_text(journals() / "p3.json", "{");
  EXPECT_TRUE(folder_sync_migrate_rollback(app(), "p3").message().starts_with("marker unreadable: "));
  EXPECT_TRUE(copy(request({}, "p3")).message().starts_with("marker unreadable: "));
  EXPECT_TRUE(fs::exists(journals() / "p3.json"));
}

TEST(FolderSyncCopyParts, NamesAndDigests) {
  test::TempDir tmp("qm-copy");
  EXPECT_EQ(temp_copy_path("/a/b/c.png"), fs::path("/a/b/.c.png.quillmoor-migrate"));
  EXPECT_EQ(temp_copy_path("/a/b/"), fs::path("/a/b/.file.quillmoor-migrate"));
  EXPECT_EQ(free_copy_name(tmp.path(), "a.tar.gz"), "a.tar (2).gz");
  EXPECT_EQ(free_copy_name(tmp.path(), "noext"), "noext (2)");
  EXPECT_EQ(free_copy_name(tmp.path(), ".env"), ".env (2)");
  for (int i = 2; i <= 999; ++i) write_text(tmp / ("x (" + std::to_string(i) + ").md"), "");
  const std::string last = free_copy_name(tmp.path(), "x.md");
  EXPECT_TRUE(last.starts_with("x-") && last.ends_with(".md") && last.size() > 8) << last;

  write_text(tmp / "empty", "");
  auto d = hash_file(tmp / "empty");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, 0u);
  EXPECT_EQ(d->hex, kEmptySha);
  // Bigger than one block, so the copy and the digest run over several reads.
  std::string big(kBlockBytes * 2 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  write_text(tmp / "big", big);
  auto copied = copy_and_verify(tmp / "big", tmp / "big-copy");
  ASSERT_TRUE(copied) << copied.message();
  EXPECT_EQ(copied->bytes, big.size());
  EXPECT_EQ(*copied, hash_file(tmp / "big").value());
  EXPECT_EQ(read_text(tmp / "big-copy"), big);
  EXPECT_EQ(hash_file(tmp / "none").message(), "No such file or directory");
  EXPECT_EQ(copy_and_verify(tmp / "none", tmp / "x").message(), "open source: No such file or directory");

  // A link under the temporary name is not written through.
  write_text(tmp / "victim", "precious");
  fs::create_symlink(tmp / "victim", tmp / ".dst.quillmoor-migrate");
  EXPECT_EQ(copy_and_verify(tmp / "big", tmp / "dst").message(), "create copy: Too many levels of symbolic links");
  EXPECT_EQ(read_text(tmp / "victim"), "precious");
}

}  // namespace
}  // namespace qm::folder_sync
