/*
 * Checks the list of tracked children, the killing of their process trees, and the helpers that
 * spawn children, write input files and read logs. A child goes from spawn_child to track_child,
 * may be killed by its id while listed, and leaves the list in wait_and_untrack, which also yields
 * its exit code. The list is shared by the whole process, so a test that tracks a child must also
 * untrack it, or the exact list checks elsewhere would fail. An end by signal is reported as 128
 * plus the signal number, so SIGKILL gives 137.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "job_process/files.h"
#include "job_process/registry.h"
#include "job_process/spawn.h"
#include "tests/job_process/helpers.h"

namespace qm::job_process {
namespace {

using namespace testing;  // NOLINT

// The child is not tracked yet; a test that wants that calls track_child itself. The calling
// thread must outlive the child, since a child is killed when the thread that started it ends.
ChildProcess start(const fs::path& program, std::vector<std::string> args = {}) {
  SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.environment = environment_with({});
  auto child = spawn_child(options);
  EXPECT_TRUE(child) << child.message();
  return std::move(child).value();
}

// A pidfd becomes readable once its process has ended, even before it is reaped, so a poll that
// returns 0 at once means still running.
bool alive(const ChildProcess& child) {
  pollfd p{child.pidfd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

TEST(TrackedChildren, OnlyListedIdsAreKilled) {
  ChildProcess child = start("/bin/sleep", {"1000"});
  kill_tracked_tree(0);
  kill_tracked_tree(child.pid());  // not listed: left alone
  EXPECT_TRUE(alive(child));

  track_child(child);
  EXPECT_TRUE(tracked_pids().contains(child.pid()));
  kill_tracked_tree(child.pid());
  auto code = wait_and_untrack(child);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128u + SIGKILL);
  EXPECT_FALSE(tracked_pids().contains(child.pid()));
  // Reaped and unlisted: a late cancel with the stale id does nothing.
  kill_tracked_tree(child.pid());
}

TEST(TrackedChildren, UntrackRemovesEveryEntryOfTheIdAndKeepsTheOrder) {
  ChildProcess a = start("/bin/sleep", {"1000"});
  ChildProcess b = start("/bin/sleep", {"1000"});
  track_child(a);
  track_child(b);
  // Listed twice on purpose: the list keeps duplicates, and a single untrack_child must remove
  // both entries, leaving only b.
  track_child(a);
  EXPECT_EQ(tracked_pids().ids(), (std::vector<uint32_t>{a.pid(), b.pid(), a.pid()}));
  untrack_child(a.pid());
  EXPECT_EQ(tracked_pids().ids(), (std::vector<uint32_t>{b.pid()}));
  track_child(a);
  kill_all_tracked_trees();  // the exit step: both, in list order
  EXPECT_EQ(wait_and_untrack(a).value_or(0), 128u + SIGKILL);
  EXPECT_EQ(wait_and_untrack(b).value_or(0), 128u + SIGKILL);
  EXPECT_TRUE(tracked_pids().ids().empty());
}

TEST(TrackedChildren, TheGroupIsKilledEvenAfterItsLeaderEnded) {
  TempDir dir;
  // The leader starts an orphan that stays in its group and exits; it is not reaped yet.
  auto script = write_script(dir.path / "leader.sh",
                             "#!/bin/sh\n( exec sleep 1000 & echo $! > \"$1\" )\nexit 0\n");
  ChildProcess leader = start(script, {(dir.path / "pids").string()});
  track_child(leader);
  auto pids = wait_for_pids(dir.path / "pids", 1);
  ASSERT_EQ(pids.size(), 1u);
  Watch watch(pids);
  siginfo_t info{};
  // WNOWAIT waits for the leader's end but leaves it unreaped. Its id therefore stays taken and
  // cannot pass to another process before kill_tracked_tree uses it to reach the group.
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(leader.pidfd()), &info, WEXITED | WNOWAIT), 0);
  ASSERT_TRUE(watch.all_alive_now());

  kill_tracked_tree(leader.pid());
  EXPECT_TRUE(watch.still_running().empty());
  watch.kill_survivors();
  // The leader had already exited with 0, and the later kill does not change that. The fallback is
  // 1 so that a failed wait cannot pass for this 0.
  EXPECT_EQ(wait_and_untrack(leader).value_or(1), 0u);
  reap_our_zombies(pids);
}

// No child is tracked here: taskkill_tree acts on the bare id. The sleep runs in its own session,
// so it can only be reached as a descendant of the root, not through the root's group.
TEST(TrackedChildren, TaskkillTreeStopsAnUnlistedTreeByItsId) {
  TempDir dir;
  auto script = write_script(dir.path / "tree.sh",
                             "#!/bin/sh\nsetsid sleep 1000 & echo $! > \"$1\"\nwait\n");
  ChildProcess root = start(script, {(dir.path / "pids").string()});
  auto pids = wait_for_pids(dir.path / "pids", 1);
  ASSERT_EQ(pids.size(), 1u);
  pids.push_back(static_cast<pid_t>(root.pid()));
  Watch watch(pids);
  taskkill_tree(root.pid());
  EXPECT_TRUE(watch.still_running().empty());
  watch.kill_survivors();
  EXPECT_EQ(wait_child(root).value_or(0), 128u + SIGKILL);
  reap_our_zombies(pids);
}

TEST(SpawnChild, TheChildDiesWithTheThreadThatStartedIt) {
  // Declared outside the thread so that its pidfd stays open after the thread has ended.
  ChildProcess child;
  std::thread starter([&] { child = start("/bin/sleep", {"1000"}); });
  starter.join();
  pollfd p{child.pidfd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_EQ(wait_child(child).value_or(0), 128u + SIGKILL);
}

// Killing a group by the child's id relies on this: the group id has to equal the child's own id.
TEST(SpawnChild, LeadsItsOwnProcessGroup) {
  ChildProcess child = start("/bin/sleep", {"1000"});
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child.pid())), static_cast<pid_t>(child.pid()));
  ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
  EXPECT_EQ(wait_child(child).value_or(0), 128u + SIGKILL);
}

TEST(SpawnChild, RefusesTextsWithNulBytes) {
  SpawnOptions options;
  options.program = "/bin/true";
  // The explicit length keeps the NUL inside the string. Passed on as a C string, the argument
  // would silently end after "a", so the spawn is refused instead.
  options.args = {std::string("a\0b", 3)};
  auto child = spawn_child(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.message(), "Invalid argument");
}

TEST(WriteNewFile, CreatesAndNeverReplaces) {
  TempDir dir;
  auto path = dir.path / "input.bin";
  ASSERT_TRUE(write_new_file(path, std::string("a\0b", 3)));
  EXPECT_EQ(read_text(path), std::string("a\0b", 3));
  auto again = write_new_file(path, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.message(), "File exists");
  EXPECT_EQ(read_text(path), std::string("a\0b", 3));
  // A missing parent folder is an error; it is not created.
  EXPECT_FALSE(write_new_file(dir.path / "no" / "dir", "x"));
}

// A child's log is read by its ends only, cut at line ends, however long it grew.
TEST(ReadLogEnds, LongLogsAreReadByTheirFirstAndLastWholeLines) {
  TempDir dir;
  auto log = [&](const std::string& name, const std::string& text) {
    auto path = dir.path / name;
    EXPECT_TRUE(write_new_file(path, text));
    return path;
  };
  struct Case {
    std::string what;
    std::string text;
    std::string read;
  };
  // With a limit of 8, texts of up to 16 bytes come back whole, such as the 14 bytes of the second
  // case. In the third the first 8 bytes are cut back to "aa\n", and the last 8, "bbbb\ncc\n",
  // start after their first line end, leaving "cc\n". An end without any line end adds nothing.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"within twice the limit", "one\ntwo\nthree\n", "one\ntwo\nthree\n"},
      {"long: head and tail at line ends", "aa\nbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\ncc\n", "aa\ncc\n"},
      {"long: a head without a line end", std::string(40, 'x') + "\nyy\n", "yy\n"},
      {"long: a tail without a line end", "aa\n" + std::string(40, 'z'), "aa\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_log_ends(log(c.what, c.text), 8), c.read) << c.what;
  EXPECT_EQ(read_log_ends(dir.path / "missing.log"), "");

  // A gigabyte-sized log (sparse) costs two megabytes to read.
  const auto big = dir.path / "big.log";
  ASSERT_TRUE(write_new_file(big, "ERROR: first\n"));
  std::filesystem::resize_file(big, std::uintmax_t{1} << 30);
  {
    std::ofstream out(big, std::ios::app | std::ios::binary);
    // The leading line end closes the long run of zero bytes, so that "last line" is a whole line
    // of its own in the tail.
    out << "\nlast line\n";
  }
  const std::string text = read_log_ends(big);
  EXPECT_LE(text.size(), 2u * 1024 * 1024);
  EXPECT_EQ(text.substr(0, 13), "ERROR: first\n");
  EXPECT_EQ(text.substr(text.size() - 10), "last line\n");
}

}  // namespace
}  // namespace qm::job_process
