// The clean-up when the desktop application exits: nothing the application started may outlive it.
//
// The steps run in a fixed order, each on its own: a step whose subsystem is not running (or not
// registered) does nothing, and no result or failure of a step stops the next one. Subsystems fill
// their step when they register their state at start-up; the last step, stopping every child still
// in the tracked-children list, is built in, and so is the first (deleting "mcp.json") until the MCP
// server installs its own.
//
// The shell's run-event callback calls `run_exit_cleanup()` on the exit event (its last event before
// the process ends) on the main thread; it blocks until every step is done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace qm::lib {

enum class ExitStep : size_t {
  remove_mcp_connection_file = 0,  // delete "mcp.json" from the configuration folder
  stop_decision_server,            // the decision-model Python server (or its tree, while it starts)
  stop_python_job,                 // `kill_tracked_tree` with the Python job's process id
  close_pool_proxies,              // take every pool proxy out of the registry, close its connections
  stop_lending,                    // stop lending this machine's devices (proxy and RPC worker)
  stop_media_job,                  // `kill_tracked_tree` with the media job's process id
  stop_lora_training,              // `kill_tracked_tree` with the LoRA training's process id
  kill_tracked_children,           // every tree still in the tracked-children list, in list order
};
inline constexpr size_t kExitStepCount = 8;

using ExitStepBody = std::function<void()>;

// Installs the body of one step (replacing what was there). Safe from any thread.
void set_exit_step(ExitStep step, ExitStepBody body);

// Puts every step back to its built-in body (empty, except the first and the last).
void reset_exit_steps();

// Runs the steps in order. An exception in a step is reported as a panic and the next step runs.
void run_exit_cleanup();

// The body of the steps that stop a job's child through the process id its state records (0: no
// child): `kill_tracked_tree` with the id read when the step runs.
ExitStepBody kill_recorded_child(std::shared_ptr<const std::atomic<uint32_t>> pid_cell);

}  // namespace qm::lib
