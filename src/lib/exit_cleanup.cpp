/*
 * Holds one table of step bodies shared by the whole process and guarded by a mutex. Subsystems
 * replace entries while the application runs, and the exit path copies the table and runs the copy
 * in index order. Entries without a body are skipped.
 */
#include "lib/exit_cleanup.h"

#include <array>
#include <filesystem>
#include <mutex>

#include "core/panic.h"
#include "core/paths.h"
#include "job_process/registry.h"

namespace qm::lib {

namespace {

void remove_connection_file() {
  const auto config = app_dirs().config;
  if (config.empty()) return;
  // With an error code passed, a file that is already gone or cannot be deleted does not throw.
  std::error_code ignored;
  std::filesystem::remove(config / "mcp.json", ignored);
}

using Steps = std::array<ExitStepBody, kExitStepCount>;

Steps built_in_steps() {
  Steps steps;
  steps[static_cast<size_t>(ExitStep::remove_mcp_connection_file)] = remove_connection_file;
  steps[static_cast<size_t>(ExitStep::kill_tracked_children)] = job_process::kill_all_tracked_trees;
  return steps;
}

struct StepTable {
  std::mutex mutex;
  Steps steps = built_in_steps();
};

// Never destroyed: the clean-up runs at the very end of the process.
StepTable& table() {
  static StepTable* instance = new StepTable;
  return *instance;
}

}  // namespace

void set_exit_step(ExitStep step, ExitStepBody body) {
  std::lock_guard lock(table().mutex);
  table().steps[static_cast<size_t>(step)] = std::move(body);
}

void reset_exit_steps() {
  std::lock_guard lock(table().mutex);
  table().steps = built_in_steps();
}

void run_exit_cleanup() {
  Steps steps;
  {
    // Taken out first, so a step never runs under this lock.
    std::lock_guard lock(table().mutex);
    // This is a copy, so a step replaced during the clean-up does not change the current run.
    steps = table().steps;
  }
  for (const auto& body : steps)
    if (body) (void)guard_entry(body);
}

// The closure shares ownership of the cell, so the id stays readable even after the job's state is
// destroyed.
ExitStepBody kill_recorded_child(std::shared_ptr<const std::atomic<uint32_t>> pid_cell) {
  return [pid_cell = std::move(pid_cell)] {
    if (!pid_cell) return;
    const uint32_t pid = pid_cell->load();
    if (pid != 0) job_process::kill_tracked_tree(pid);
  };
}

}  // namespace qm::lib
