// The job book: begin and end of jobs, cancel by job id before, during and after a job, and the
// stop of the running helper's process tree.
#include <gtest/gtest.h>

#include <thread>

#include "job_process/registry.h"
#include "job_process/spawn.h"
#include "local_media/jobs.h"

namespace qm::local_media {
namespace {

TEST(MediaJobs, BeginRecordsTheRunningJobAndEndMovesItToFinished) {
  LocalMediaState state;
  state.cancel.store(true);  // left over from the job before
  {
    auto token = media_job_begin(state, std::string("job-1"));
    ASSERT_TRUE(token);
    EXPECT_FALSE(state.cancel.load());
    EXPECT_EQ(state.book.current, "job-1");
  }
  EXPECT_EQ(state.book.current, std::nullopt);
  EXPECT_EQ(state.book.finished, (std::deque<std::string>{"job-1"}));
  {
    auto token = media_job_begin(state, std::nullopt);  // no id: nothing to record when it ends
    ASSERT_TRUE(token);
    EXPECT_EQ(state.book.current, std::nullopt);
  }
  EXPECT_EQ(state.book.finished.size(), 1u);
}

TEST(MediaJobs, CancelBeforeTheJobBeganRefusesItOnce) {
  LocalMediaState state;
  local_media_cancel(state, std::string("early"));
  local_media_cancel(state, std::string("early"));  // already cancelled: kept once
  EXPECT_EQ(state.book.cancelled, (std::deque<std::string>{"early"}));
  EXPECT_FALSE(state.cancel.load());  // nothing runs
  EXPECT_FALSE(media_job_begin(state, std::string("early")));
  EXPECT_TRUE(state.book.cancelled.empty());
  EXPECT_TRUE(media_job_begin(state, std::string("early")));  // the same id later runs
}

TEST(MediaJobs, CancelOfTheRunningJobSetsTheFlagOthersDoNot) {
  LocalMediaState state;
  auto token = media_job_begin(state, std::string("run"));
  ASSERT_TRUE(token);
  local_media_cancel(state, std::string("other"));
  EXPECT_FALSE(state.cancel.load());
  EXPECT_EQ(state.book.cancelled, (std::deque<std::string>{"other"}));
  local_media_cancel(state, std::string("run"));
  EXPECT_TRUE(state.cancel.load());
  EXPECT_EQ(state.book.cancelled.size(), 1u);
}

TEST(MediaJobs, CancelWithoutIdStopsWhateverRuns) {
  LocalMediaState state;
  local_media_cancel(state, std::nullopt);
  EXPECT_TRUE(state.cancel.load());
  EXPECT_TRUE(state.book.cancelled.empty());
}

TEST(MediaJobs, CancelOfAFinishedJobChangesNothing) {
  LocalMediaState state;
  { auto token = media_job_begin(state, std::string("done")); }
  local_media_cancel(state, std::string("done"));
  EXPECT_TRUE(state.book.cancelled.empty());
  EXPECT_FALSE(state.cancel.load());
}

TEST(MediaJobs, RingsKeepTheNewest64) {
  LocalMediaState state;
  for (int i = 0; i < 70; ++i) local_media_cancel(state, "c" + std::to_string(i));
  ASSERT_EQ(state.book.cancelled.size(), 64u);
  EXPECT_EQ(state.book.cancelled.front(), "c6");
  EXPECT_EQ(state.book.cancelled.back(), "c69");
  EXPECT_TRUE(media_job_begin(state, std::string("c0")));  // pushed out: runs
  for (int i = 0; i < 70; ++i) {
    auto token = media_job_begin(state, "f" + std::to_string(i));
  }
  ASSERT_EQ(state.book.finished.size(), 64u);
  EXPECT_EQ(state.book.finished.back(), "f69");
  // "f0" was pushed out of finished; a cancel of it is now kept as an early one.
  local_media_cancel(state, std::string("f0"));
  EXPECT_EQ(state.book.cancelled.back(), "f0");
}

TEST(MediaJobs, CancelStopsTheRunningHelpersProcessTree) {
  LocalMediaState state;
  job_process::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "sleep 600 & sleep 600; wait"};
  options.environment = job_process::environment_with({});
  auto child = job_process::spawn_child(options);
  ASSERT_TRUE(child) << child.message();
  job_process::track_child(*child);
  state.pid.store(child->pid());
  auto token = media_job_begin(state, std::string("long"));
  ASSERT_TRUE(token);
  local_media_cancel(state, std::string("long"));
  auto code = job_process::wait_and_untrack(*child);
  ASSERT_TRUE(code) << code.message();
  EXPECT_EQ(*code, 128u + 9u);  // killed
  EXPECT_TRUE(state.cancel.load());
}

TEST(MediaJobs, CancelWaitsForNoLockAndReachesAJobWaitingForTheEngine) {
  LocalMediaState state;
  auto engine = state.engine.lock();
  ASSERT_TRUE(engine);
  // The job waits for the engine on another thread; its cancel arrives meanwhile.
  std::optional<bool> began;
  std::thread job([&] {
    auto waited = state.engine.lock();
    began = media_job_begin(state, std::string("queued")).has_value();
  });
  local_media_cancel(state, std::string("queued"));
  engine.value().unlock();
  job.join();
  ASSERT_TRUE(began);
  EXPECT_FALSE(*began);
}

}  // namespace
}  // namespace qm::local_media
