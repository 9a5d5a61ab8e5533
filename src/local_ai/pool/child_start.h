// Starting the pool's children (the coordinator and the RPC worker) from this executable.
//
// A child dies with the thread that started it (the parent-death signal is tied to the starting
// thread), and the pool and lending commands run on the blocking pool, whose idle threads end after
// a while. So these children are started from one thread that lives as long as the process.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "job_process/spawn.h"

namespace qm::local_ai::pool {

// This executable with `args`, standard input and output piped (input closed at once when
// `pipe_stdin` is false), standard error inherited; started on the lasting thread and tracked.
// Failures: "cannot locate the app binary: <error>" or the system's text of the start.
Result<job_process::ChildProcess> start_hidden_child(const std::vector<std::string>& args, bool pipe_stdin,
                                                     bool* binary_missing = nullptr);

// Kills the child's tree (a failure is ignored), waits for it and untracks it.
void kill_and_reap(job_process::ChildProcess& child);

}  // namespace qm::local_ai::pool
