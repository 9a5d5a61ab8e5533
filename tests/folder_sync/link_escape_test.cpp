// Links inside and around a moved tree: whatever they point at, a move, its commit and its undo
// change nothing outside the two folders and lose nothing inside them; also while another thread
// swaps a folder for a link over and over, and when a chosen folder is itself replaced by a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "core/safe_fs.h"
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

// Every entry under a folder, links not followed: kind, and content or target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = "file " + read_text(it->path());
    } else {
      out[rel] = "folder";
    }
  }
  return out;
}

// The three folders, as the table's steps see them.
struct Paths {
  fs::path from_, to_, outside_;
};

class FolderSyncLinks : public testing::MoveTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Both ways of resolving beneath a folder: the kernel's, and one component at a time.
    force_component_walk(GetParam());
    MoveTest::SetUp();
    outside_ = tmp_ / "outside";
    // Outside files that look exactly like the moved ones (same bytes, same time), so that an old
    // copy or a new copy reached through a link would pass every check but the link rule.
    for (const char* name : {"secret.txt", "dir/x.txt", "dir/y.txt"}) {
      write_text(outside_ / name, std::string("bytes of ") + fs::path(name).filename().string());
      set_mtime(outside_ / name, 1600000000);
    }
    for (const char* name : {"sub/x.txt", "sub/y.txt", "top.txt"}) {
      write_text(from_ / name, std::string("bytes of ") + fs::path(name).filename().string());
      set_mtime(from_ / name, 1600000000);
    }
    before_ = snapshot(outside_);
  }
  void TearDown() override {
    EXPECT_EQ(snapshot(outside_), before_) << "something outside the two folders changed";
    force_component_walk(false);
  }

  Result<CopyReport> copy(std::vector<CopyItem> items) { return folder_sync_migrate_copy(app(), request(std::move(items)), {}); }
  Result<CommitReport> commit() { return folder_sync_migrate_commit(app(), "p1"); }

  // The moved files are each still somewhere: in the old folder or the new one, whole.
  void expect_nothing_lost() {
    for (const char* name : {"sub/x.txt", "sub/y.txt", "top.txt"}) {
      const std::string want = std::string("bytes of ") + fs::path(name).filename().string();
      const bool old_there = fs::is_regular_file(fs::symlink_status(from_ / name)) && read_text(from_ / name) == want;
      const bool new_there = fs::is_regular_file(fs::symlink_status(to_ / name)) && read_text(to_ / name) == want;
      EXPECT_TRUE(old_there || new_there) << name;
    }
  }

  static std::vector<CopyItem> all_items() {
    return {{"sub/x.txt", OnConflict::overwrite, true},
            {"sub/y.txt", OnConflict::overwrite, true},
            {"top.txt", OnConflict::overwrite, true}};
  }

  Paths paths() const { return {from_, to_, outside_}; }

  fs::path outside_;
  std::map<std::string, std::string> before_;
};

TEST_P(FolderSyncLinks, EscapeTable) {
  struct Case {
    const char* name;
    std::function<void(const Paths&)> arrange;  // before the copy
    std::vector<CopyItem> items;
    std::function<void(const Paths&)> between;  // between the copy and the commit or undo
    bool undo = false;
    std::function<void(const Paths&)> check;
  };
  const std::vector<Case> cases = {
      {"a link to an outside file is moved as a link",
       [](auto& t) { fs::create_symlink(t.outside_ / "secret.txt", t.from_ / "link.txt"); },
       {{"link.txt", OnConflict::overwrite, true}},
       {},
       false,
       [](auto& t) {
         EXPECT_EQ(fs::read_symlink(t.to_ / "link.txt"), t.outside_ / "secret.txt");
         EXPECT_FALSE(fs::exists(fs::symlink_status(t.from_ / "link.txt")));
       }},
      {"a link to an outside folder is moved as a link, never walked into",
       [](auto& t) { fs::create_directory_symlink(t.outside_ / "dir", t.from_ / "linked"); },
       {{"linked", OnConflict::overwrite, true}, {"linked/x.txt", OnConflict::overwrite, true}},
       {},
       false,
       [](auto& t) {
         EXPECT_EQ(fs::read_symlink(t.to_ / "linked"), t.outside_ / "dir");
         EXPECT_FALSE(fs::exists(fs::symlink_status(t.from_ / "linked")));
       }},
      {"a folder link in the new folder is not written through",
       [](auto& t) { fs::create_directory_symlink(t.outside_ / "dir", t.to_ / "sub"); },
       all_items(),
       {},
       false,
       [](auto& t) { EXPECT_TRUE(fs::is_symlink(t.to_ / "sub")); }},
      {"a link at the temporary name is not written through",
       [](auto& t) { fs::create_symlink(t.outside_ / "secret.txt", t.to_ / ".top.txt.quillmoor-migrate"); },
       {{"top.txt", OnConflict::overwrite, true}},
       {},
       false,
       {}},
      {"an old folder swapped for a link before the commit",
       {},
       all_items(),
       [](auto& t) {
         fs::rename(t.from_ / "sub", t.from_ / "sub.real");
         fs::create_directory_symlink(t.outside_ / "dir", t.from_ / "sub");
       },
       false,
       [](auto& t) {
         fs::remove(t.from_ / "sub");
         fs::rename(t.from_ / "sub.real", t.from_ / "sub");
       }},
      {"a new folder swapped for a link before the undo",
       {},
       all_items(),
       [](auto& t) {
         fs::rename(t.to_ / "sub", t.to_ / "sub.real");
         fs::create_directory_symlink(t.outside_ / "dir", t.to_ / "sub");
       },
       true,
       [](auto& t) { EXPECT_TRUE(fs::is_directory(fs::symlink_status(t.to_ / "sub.real"))); }},
      {"a link to a file beside an outside folder, with keep_both",
       [](auto& t) {
         fs::create_symlink(t.outside_ / "dir" / "x.txt", t.to_ / "top.txt");
       },
       {{"top.txt", OnConflict::keep_both, true}},
       {},
       false,
       [](auto& t) {
         EXPECT_EQ(read_text(t.to_ / "top (2).txt"), "bytes of top.txt");
         fs::rename(t.to_ / "top (2).txt", t.from_ / "top.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(to_);
    fs::create_directories(to_);
    if (c.arrange) c.arrange(paths());
    auto copied = copy(c.items);
    if (copied && c.between) c.between(paths());
    if (copied && c.undo) {
      EXPECT_TRUE(folder_sync_migrate_rollback(app(), "p1"));
    } else if (copied) {
      auto committed = commit();
      EXPECT_TRUE(committed) << committed.message();
    }
    if (c.check) c.check(paths());
    EXPECT_EQ(snapshot(outside_), before_);
    expect_nothing_lost();
    (void)folder_sync_migrate_rollback(app(), "p1");
    // Every moved file back in the old folder for the next case.
    for (const char* name : {"sub/x.txt", "sub/y.txt", "top.txt"}) {
      if (fs::is_regular_file(fs::symlink_status(from_ / name))) continue;
      fs::create_directories((from_ / name).parent_path());
      fs::copy_file(to_ / name, from_ / name, fs::copy_options::overwrite_existing);
      set_mtime(from_ / name, 1600000000);
    }
  }
}

TEST_P(FolderSyncLinks, AFolderSwappedForALinkInATightLoop) {
  // A thread swaps the old folder's "sub" for a link to an outside folder with the same files and
  // back, as fast as it can, while moves run and are committed or undone. (The new folder's side is
  // in the table: a thread swapping it would also move the copies it holds out of the test's sight.)
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const fs::path sub = from_ / "sub";
    const fs::path hidden = from_ / ".sub.real";
    while (!stop) {
      ::rename(sub.c_str(), hidden.c_str());
      ::symlink((outside_ / "dir").c_str(), sub.c_str());
      std::this_thread::yield();
      ::unlink(sub.c_str());
      ::rename(hidden.c_str(), sub.c_str());
      ++swaps;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (swaps < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  for (int round = 0; round < 30; ++round) {
    auto copied = copy(all_items());
    if (copied && round % 2 == 0) (void)commit();
    (void)folder_sync_migrate_rollback(app(), "p1");
  }
  stop = true;
  swapper.join();
  EXPECT_GE(swaps.load(), 10);
  expect_nothing_lost();
}

TEST_P(FolderSyncLinks, AChosenFolderReplacedByALink) {
  ASSERT_TRUE(copy(all_items()));
  // The old folder itself becomes a link to a folder that was never chosen.
  const fs::path moved_away = home_ / "Old.real";
  fs::rename(from_, moved_away);
  fs::create_directory_symlink(outside_, from_);
  fs::create_directories(outside_ / "sub");
  before_ = snapshot(outside_);
  auto committed = commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.message(), "that folder was not chosen in this app; choose it again");
  fs::remove(from_);
  fs::rename(moved_away, from_);
  // Put back, the move can be finished.
  auto finished = commit();
  ASSERT_TRUE(finished) << finished.message();
  EXPECT_EQ(finished->removed, 3u);
  expect_nothing_lost();
  fs::remove_all(outside_ / "sub");
  before_ = snapshot(outside_);
}

INSTANTIATE_TEST_SUITE_P(Resolve, FolderSyncLinks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneComponentAtATime" : "Kernel"; });

}  // namespace
}  // namespace qm::folder_sync
