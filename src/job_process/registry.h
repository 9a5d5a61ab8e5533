// The tracked-children list: the process ids of every child the application started and has not
// yet reaped, in the order they were started. Cancel commands, watchdogs and the exit clean-up stop
// children only through it, and only ids still listed are ever killed.
//
// Why a listed id is always safe to kill: a child enters the list right after it starts, and
// `wait_and_untrack` removes it and reaps it in one step under the list's lock (it first waits for
// the exit without reaping). While an id is listed its process is therefore alive or a zombie of
// ours, and the kernel cannot hand that id, or the process group id of the same number, to anyone
// else. Children that are tracked must never be reaped any other way.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/result.h"
#include "job_process/spawn.h"

namespace qm::job_process {

// Exclusive access to the list for as long as the value lives.
class TrackedPids {
 public:
  const std::vector<uint32_t>& ids() const;
  bool contains(uint32_t pid) const;

 private:
  friend TrackedPids tracked_pids();
  explicit TrackedPids(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

TrackedPids tracked_pids();

// Appends the child's id to the list.
void track_child(const ChildProcess& child);

// Removes every entry equal to `pid`, keeping the order of the rest.
void untrack_child(uint32_t pid);

// Waits without limit for the child to end, then removes its id from the list (also when the wait
// failed) and reaps it. The exit code (exit status, or 128 + signal) or the system's error text.
Result<uint32_t> wait_and_untrack(ChildProcess& child);

// When `pid` is not 0 and is listed: stops that process and all its descendants, holding the list's
// lock meanwhile (a start or reap on another thread waits for the kill). Otherwise nothing. The id
// stays listed until its owner reaps the child.
void kill_tracked_tree(uint32_t pid);

// Stops the process `pid` and all its descendants, whether listed or not, and waits (briefly) for
// them to end. For an id that is not listed the caller vouches that it is still the process it
// means; prefer `kill_tracked_tree`.
void taskkill_tree(uint32_t pid);

// The last step of the exit clean-up: holding the list, stops the tree of every listed id in list
// order. The list is left as it is.
void kill_all_tracked_trees();

// For a process that must end at once, from inside a signal handler: sends SIGKILL to the process
// group of every listed child, taking no lock and allocating nothing (async-signal-safe). From then
// on no tracked child is reaped any more (a thread that comes to reap one waits for the end of the
// process instead), so a group signalled here can never be another program's. Direct children die
// with the process anyway (PR_SET_PDEATHSIG); this reaches the rest of their groups. Children past
// the first 1024 listed at once are left to that alone.
void kill_tracked_groups_at_once() noexcept;

}  // namespace qm::job_process
