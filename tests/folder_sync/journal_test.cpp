// The journal of a move: names, atomic writes, reading back, the pending list and the relative
// path rule.
#include <gtest/gtest.h>

#include "folder_sync/commands.h"
#include "folder_sync/journal.h"
#include "folder_sync/support.h"
#include "support/file_size_limit.h"

namespace qm::folder_sync {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

Marker marker_of(const std::string& id) {
  CopyRequest r;
  r.project_id = id;
  r.from = "/old";
  r.to = "/new";
  r.items = {CopyItem{"a/b.png", OnConflict::skip, true, false}};
  return new_marker(r);
}

TEST(FolderSyncJournal, ProjectIds) {
  const fs::path dir = "/j";
  EXPECT_TRUE(marker_path(dir, std::string(128, 'a')));
  EXPECT_EQ(marker_path(dir, "Ab-9_z").value(), dir / "Ab-9_z.json");
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a b"),
                                std::string("../x"), std::string("\xc3\xa9")}) {
    auto p = marker_path(dir, bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.message(), "bad project id");
  }
}

TEST(FolderSyncJournal, SafeRelPath) {
  struct Case {
    std::string in;
    std::string out;  // "!" + error text for a refusal
  };
  const Case cases[] = {
      {"/a/b", "a/b"},       {"a\\b", "a/b"},           {"a//b/", "a/b"},
      {"a/./b/.", "a/b"},    {"///x", "x"},             {"../a", "!unsafe path: ../a"},
      {"C:/a", "!unsafe path: C:/a"},                   {"./a", "!unsafe path: ./a"},
      {"a/../b", "!unsafe path: a/../b"},               {"a\\..\\b", "!unsafe path: a\\..\\b"},
      {"\\\\srv\\share", "!unsafe path: \\\\srv\\share"}, {"/", "!empty path"},
      {"", "!empty path"},   {std::string("..\0x", 4), "!unsafe path: " + std::string("..\0x", 4)},
  };
  for (const auto& c : cases) {
    auto r = safe_rel_path(c.in);
    if (c.out.starts_with("!")) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.message(), c.out.substr(1)) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.message();
      EXPECT_EQ(rel_path_text(*r), c.out);
      EXPECT_TRUE(r->is_relative());
    }
  }
}

TEST(FolderSyncJournal, WrittenAndReadBackTheSame) {
  test::TempDir tmp("qm-journal");
  const fs::path dir = tmp / "deep" / "journals";
  Marker m = marker_of("p1");
  m.meta = rec::parse(R"({"b":1,"a":[true]})").value();
  ASSERT_TRUE(write_marker(dir, m));  // creates the folder
  const std::string text = read_text(dir / "p1.json");
  EXPECT_NE(text.find("\n  \"projectId\": \"p1\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"destRel\": null"), std::string::npos);
  EXPECT_NE(text.find("\"mtime\": null"), std::string::npos);
  EXPECT_NE(text.find("\"hash\": null"), std::string::npos);
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  auto back = read_marker(dir, "p1");
  ASSERT_TRUE(back) << back.message();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, m);

  // No journal; a bad id; a journal that does not parse.
  EXPECT_FALSE(read_marker(dir, "p2").value().has_value());
  EXPECT_EQ(read_marker(dir, "p 2").message(), "bad project id");
  write_text(dir / "p3.json", "{\"version\":1}");
  EXPECT_EQ(read_marker(dir, "p3").message(), "marker unreadable: missing field `projectId` at line 1 column 13");

  ASSERT_TRUE(remove_marker(dir, "p1"));
  EXPECT_FALSE(fs::exists(dir / "p1.json"));
  EXPECT_TRUE(remove_marker(dir, "p1"));  // already gone
  EXPECT_EQ(remove_marker(dir, "a.b").message(), "bad project id");
}

TEST(FolderSyncJournal, AFailedWriteLeavesThePreviousJournalWhole) {
  test::TempDir tmp("qm-journal");
  const fs::path dir = tmp / "j";
  Marker m = marker_of("p1");
  ASSERT_TRUE(write_marker(dir, m));
  m.phase = MovePhase::copied;
  auto w = [&] {
    // The disk takes no more bytes: the next write fails before the rename.
    test::FileSizeLimit full(16);
    return write_marker(dir, m);
  }();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.message().starts_with("marker: ")) << w.message();
  EXPECT_EQ(read_marker(dir, "p1").value()->phase, MovePhase::copying);
  EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), "p1.json");  // no temporary left
  // With a bad id the folder is still created first.
  Marker bad = marker_of("x y");
  EXPECT_EQ(write_marker(tmp / "other", bad).message(), "bad project id");
  EXPECT_TRUE(fs::is_directory(tmp / "other"));
}

TEST(FolderSyncJournal, PendingListSkipsTemporaryAndUnreadableFilesAndSortsById) {
  test::TempDir tmp("qm-journal");
  const fs::path dir = tmp / "j";
  EXPECT_TRUE(pending_markers(dir).empty());  // no folder at all
  ASSERT_TRUE(write_marker(dir, marker_of("b")));
  ASSERT_TRUE(write_marker(dir, marker_of("a")));
  ASSERT_TRUE(write_marker(dir, marker_of("B")));
  // What an interrupted write leaves: a stray temporary sibling beside the journal.
  write_text(dir / "c.json.tmp", rec::write_pretty(marker_of("c")));
  write_text(dir / "d.json", "not json");
  write_text(dir / "e.txt", rec::write(marker_of("e")));
  auto list = pending_markers(dir);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].project_id, "B");
  EXPECT_EQ(list[1].project_id, "a");
  EXPECT_EQ(list[2].project_id, "b");
}

class FolderSyncPending : public testing::AppTest {};

TEST_F(FolderSyncPending, CommandListsEveryJournalAsCompactRecords) {
  auto none = folder_sync_migrations_pending(app());
  ASSERT_TRUE(none) << none.message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(rec::write(*none), "[]");
  Marker m = marker_of("p");
  m.meta = rec::parse(R"({"b":2,"a":1})").value();
  ASSERT_TRUE(write_marker(journals(), m));
  auto one = folder_sync_migrations_pending(app());
  ASSERT_TRUE(one) << one.message();
  ASSERT_EQ(one->size(), 1u);
  const std::string text = rec::write(*one);
  EXPECT_NE(text.find(R"("meta":{"a":1,"b":2})"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(FolderSyncJournal, AStepThatThrowsStopsTheMove) {
  auto r = run_move_step<int>([]() -> Result<int> { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "folder move stopped: disk on fire");
  EXPECT_EQ(run_move_step<int>([]() -> Result<int> { return 3; }).value(), 3);
}

}  // namespace
}  // namespace qm::folder_sync

namespace qm::folder_sync {
namespace {

namespace fs = std::filesystem;

// Steps appended after the record are replayed; a tail cut anywhere, or damaged, is passed over and
// everything before it holds.
TEST(FolderSyncJournalSteps, ReplayedUpToATornTail) {
  test::TempDir tmp("qm-journal");
  const fs::path dir = tmp / "j";
  CopyRequest r;
  r.project_id = "p1";
  r.from = "/old";
  r.to = "/new";
  r.items = {CopyItem{"a.txt"}, CopyItem{"b/c.txt"}};
  auto journal = Journal::start(dir, new_marker(r));
  ASSERT_TRUE(journal) << journal.message();
  const std::string start = testing::read_text(dir / "p1.json");
  journal->marker().items[0].outcome = ItemOutcome::missing;
  journal->note_item(0);
  ASSERT_TRUE(journal->created_dirs({"b"}));
  journal->marker().items[1].dest_rel = "b/c.txt";
  journal->marker().items[1].created = true;
  ASSERT_TRUE(journal->item(1));
  journal->marker().items[1].outcome = ItemOutcome::copied;
  journal->marker().items[1].size = 3;
  journal->marker().items[1].mtime = FileTime{5, 6};
  journal->marker().items[1].hash = "ab";
  ASSERT_TRUE(journal->item(1));
  ASSERT_TRUE(journal->phase(MovePhase::copied));
  const Marker full = journal->marker();
  EXPECT_EQ(read_marker(dir, "p1").value(), full);

  // Every cut of the steps reads as the record plus the whole steps before the cut.
  const std::string text = testing::read_text(dir / "p1.json");
  ASSERT_GT(text.size(), start.size());
  std::vector<Marker> seen;
  for (size_t cut = start.size(); cut <= text.size(); ++cut) {
    auto m = replay_journal(text.substr(0, cut));
    ASSERT_TRUE(m) << cut << ": " << m.message();
    if (seen.empty() || !(seen.back() == *m)) seen.push_back(*m);
  }
  // Five lines (the folder, a's outcome riding with b's destination, b's destination, b copied,
  // the phase), so six states.
  EXPECT_EQ(seen.front(), new_marker(r));
  EXPECT_EQ(seen.back(), full);
  EXPECT_EQ(seen.size(), 6u);

  // A damaged line ends the replay there, even with whole lines after it.
  std::string damaged = text;
  const size_t second = damaged.find('\n', start.size()) + 1;
  damaged[second + 3] ^= 1;
  auto m = replay_journal(damaged);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->phase, MovePhase::copying);
  EXPECT_EQ(m->created_dirs, std::vector<std::string>{"b"});
  EXPECT_EQ(m->items[0].outcome, ItemOutcome::pending);
  EXPECT_FALSE(m->items[1].dest_rel);
  // Zeros where a crash left a block unwritten.
  EXPECT_EQ(replay_journal(start + std::string(64, '\0')).value(), new_marker(r));
}

// A journal written whole by an earlier version (the indented record alone) reads as it did.
TEST(FolderSyncJournalSteps, ARecordWrittenWholeReadsAsBefore) {
  CopyRequest r;
  r.project_id = "old";
  r.from = "/a";
  r.to = "/b";
  r.items = {CopyItem{"x"}};
  Marker m = new_marker(r);
  m.phase = MovePhase::removing;
  m.items[0].dest_rel = "x";
  EXPECT_EQ(replay_journal(rec::write_pretty(m)).value(), m);
  EXPECT_EQ(replay_journal(rec::write(m)).value(), m);
  EXPECT_EQ(replay_journal("{").message(), rec::read_text<Marker>("{").message());
}

}  // namespace
}  // namespace qm::folder_sync
