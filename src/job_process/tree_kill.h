// Stopping a process together with everything it started.
//
// A helper's descendants are found by walking /proc parent links from the root, and the root's
// process group is signalled as a whole; the group catches descendants whose parent has already
// gone, the walk catches those that left the group (setsid, setpgid). Every process found is frozen
// with SIGSTOP first, so nothing can fork while the tree is collected, and then killed with SIGKILL.
// Descendants are held by pidfd and checked against their parent before they are signalled, so a
// process id that was recycled while we looked is never hit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace qm::job_process {

struct TreeKillOptions {
  // The root is our child and not yet reaped, so its process id (and its process group id, which is
  // the same number) cannot belong to any other process: the group may be signalled as a whole.
  bool root_pinned = false;
  // How long to wait until every killed process has actually ended (pidfd readable).
  std::chrono::milliseconds wait_for_exit{2000};
};

// Kills the tree below and including `root`; failures (a process already gone, no permission)
// are passed over. Returns the number of processes that were signalled.
size_t kill_process_tree(pid_t root, const TreeKillOptions& options);

// The process ids of the live children of `pid` (all of its threads' children).
std::vector<pid_t> child_processes(pid_t pid);

}  // namespace qm::job_process
