/*
 * Checks what happens when the application quits: the exit steps run in order, the connection file
 * is deleted and running job trees are killed. Steps sit in slots shared by the whole process,
 * filled by set_exit_step and run by run_exit_cleanup, so tests that could leave one behind hold a
 * StepsReset. The tree test runs its jobs on their own threads; each job shares an atomic cell
 * with the exit step that has to find its child.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "job_process/registry.h"
#include "job_process/runner.h"
#include "lib/exit_cleanup.h"
#include "tests/job_process/helpers.h"

namespace qm::lib {
namespace {

using namespace job_process::testing;  // NOLINT

// Works from a destructor so that the steps are reset even when a failed ASSERT returns early.
// Otherwise a lambda holding references to a finished test's locals could run in the next test.
struct StepsReset {
  ~StepsReset() { reset_exit_steps(); }
};

TEST(ExitCleanup, StepsRunInTheirOrderAndEachStandsAlone) {
  StepsReset reset;
  std::vector<size_t> ran;
  for (size_t i = 0; i < kExitStepCount; ++i) {
    // The index is captured by value because the loop variable changes before any step runs.
    set_exit_step(static_cast<ExitStep>(i), [&ran, i] {
      ran.push_back(i);
      if (i == 2) throw std::runtime_error("the python job's state is gone");
    });
  }
  log::Capture capture;
  run_exit_cleanup();
  // Step 2 notes its number before it throws, so it is listed too, and 3 to 7 show that the
  // exception stopped no later step.
  EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(capture.contains("the python job's state is gone"));
}

TEST(ExitCleanup, DeletesTheMcpConnectionFile) {
  StepsReset reset;
  TempDir dir;
  const char* previous = ::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards `previous` only
  // tells whether the variable was set.
  std::string saved = previous ? previous : "";
  ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  auto file = app_dirs().config / "mcp.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"port":1,"token":"t"})";
  run_exit_cleanup();
  EXPECT_FALSE(fs::exists(file));
  run_exit_cleanup();  // absent: nothing to do, nothing fails
  if (previous)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

// Quit while a Python job, a media job and a LoRA training run, plus a child no state records: every
// tree is gone, each job's stopped by its own step and met again by the last one.
TEST(ExitCleanup, StopsEveryRunningJobTree) {
  StepsReset reset;
  TempDir dir;
  // Each job is three processes that ignore TERM: the shell, a sleep in its group and a sleep in a
  // session of its own, which a kill of the group alone would miss.
  auto script = write_script(dir.path / "job.sh",
                             "#!/bin/sh\ntrap '' TERM\nsleep 1000 & echo $! >> \"$1\"\n"
                             "setsid sleep 1000 & echo $! >> \"$1\"\necho $$ >> \"$1\"\necho ready\nwait\n");
  constexpr int kJobs = 4;
  std::vector<std::shared_ptr<std::atomic<uint32_t>>> cells;
  std::vector<std::thread> runners;
  std::atomic<int> ready{0};
  std::atomic<int> killed{0};
  for (int i = 0; i < kJobs; ++i) {
    auto cell = std::make_shared<std::atomic<uint32_t>>(0);
    cells.push_back(cell);
    job_process::JobCommand command;
    command.program = script;
    command.args = {(dir.path / ("pids" + std::to_string(i))).string()};
    command.working_folder = dir.path;
    // The thread holds its own reference to the cell, and so keeps it alive for as long as the job
    // may write to it.
    runners.emplace_back([&ready, &killed, cell, command = std::move(command)] {
      std::atomic<bool> cancel{false};
      auto result = job_process::run_job_process(command, *cell, cancel, [&](std::string_view) { ++ready; });
      if (result && result->exit_code == 128u + SIGKILL) ++killed;
    });
  }
  std::vector<pid_t> pids;
  for (int i = 0; i < kJobs; ++i) {
    auto some = wait_for_pids(dir.path / ("pids" + std::to_string(i)), 3);
    ASSERT_EQ(some.size(), 3u);
    pids.insert(pids.end(), some.begin(), some.end());
  }
  Watch watch(pids);
  ASSERT_TRUE(watch.all_alive_now());

  set_exit_step(ExitStep::stop_python_job, kill_recorded_child(cells[0]));
  set_exit_step(ExitStep::stop_media_job, kill_recorded_child(cells[1]));
  set_exit_step(ExitStep::stop_lora_training, kill_recorded_child(cells[2]));
  // cells[3]: a tracked child that no state records, reached by the last step alone.
  run_exit_cleanup();

  EXPECT_TRUE(watch.still_running().empty());
  // Must come before the joins: a surviving job would keep its runner waiting for a sleep of 1000
  // seconds.
  watch.kill_survivors();
  for (auto& t : runners) t.join();
  EXPECT_EQ(killed.load(), kJobs);
  for (pid_t p : pids) EXPECT_TRUE(gone_from_proc(p)) << p;
  reap_our_zombies(pids);
  EXPECT_TRUE(job_process::tracked_pids().ids().empty());
}

TEST(ExitCleanup, ARecordedIdOfZeroOrOfAReapedChildDoesNothing) {
  auto cell = std::make_shared<std::atomic<uint32_t>>(0);
  kill_recorded_child(cell)();
  // If the id were killed, the test process itself would die, so reaching SUCCEED is the actual
  // check.
  cell->store(static_cast<uint32_t>(::getpid()));  // not a tracked child: must not be touched
  kill_recorded_child(cell)();
  kill_recorded_child(nullptr)();
  SUCCEED();
}

}  // namespace
}  // namespace qm::lib
