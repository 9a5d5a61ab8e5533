#include "job_process/registry.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "job_process/tree_kill.h"

namespace qm::job_process {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<uint32_t> pids;
};

// Never destroyed: the exit clean-up may run while static objects are being torn down.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// The listed ids again, readable without the lock (from a signal handler). Slots hold 0 when free.
// An id leaves its slot before it is reaped, and a reap after `kill_tracked_groups_at_once` began
// never happens (see `reap_unless_ending`), so an id read from a slot is always still our child's.
constexpr size_t kMirrorSlots = 1024;
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
std::array<std::atomic<pid_t>, kMirrorSlots> g_mirror{};
std::atomic<bool> g_ending_at_once{false};

void mirror_add(uint32_t pid) {
  for (auto& slot : g_mirror) {
    pid_t free_slot = 0;
    if (slot.compare_exchange_strong(free_slot, static_cast<pid_t>(pid))) return;
  }
}

void erase_pid(std::vector<uint32_t>& pids, uint32_t pid) {
  std::erase(pids, pid);
  for (auto& slot : g_mirror) {
    pid_t listed = static_cast<pid_t>(pid);
    slot.compare_exchange_strong(listed, 0);
  }
}

// Once the process is ending at once, a child that a group kill may have aimed at stays unreaped
// (its id cannot be handed to another process) until the process is gone.
Result<uint32_t> reap_unless_ending(ChildProcess& child) {
  while (g_ending_at_once.load()) ::pause();
  return wait_child(child);
}

void kill_listed(uint32_t pid) {
  TreeKillOptions options;
  options.root_pinned = true;
  kill_process_tree(static_cast<pid_t>(pid), options);
}

}  // namespace

const std::vector<uint32_t>& TrackedPids::ids() const { return registry().pids; }

bool TrackedPids::contains(uint32_t pid) const {
  const auto& pids = registry().pids;
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TrackedPids tracked_pids() { return TrackedPids(std::unique_lock<std::mutex>(registry().mutex)); }

void track_child(const ChildProcess& child) {
  if (child.pid() == 0 || child.reaped()) return;
  std::lock_guard lock(registry().mutex);
  registry().pids.push_back(child.pid());
  mirror_add(child.pid());
}

void untrack_child(uint32_t pid) {
  std::lock_guard lock(registry().mutex);
  erase_pid(registry().pids, pid);
}

Result<uint32_t> wait_and_untrack(ChildProcess& child) {
  if (child.reaped()) return fail(std::strerror(ECHILD));
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd()), &info, WEXITED | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int error = errno;
    untrack_child(child.pid());
    return fail(std::strerror(error));
  }
  // Leave the list and reap in one step, so a kill under the lock never meets a recycled id.
  std::lock_guard lock(registry().mutex);
  erase_pid(registry().pids, child.pid());
  return reap_unless_ending(child);
}

void kill_tracked_tree(uint32_t pid) {
  if (pid == 0) return;
  std::lock_guard lock(registry().mutex);
  const auto& pids = registry().pids;
  if (std::find(pids.begin(), pids.end(), pid) == pids.end()) return;
  kill_listed(pid);
}

void taskkill_tree(uint32_t pid) {
  if (pid == 0) return;
  kill_process_tree(static_cast<pid_t>(pid), TreeKillOptions{});
}

void kill_all_tracked_trees() {
  std::lock_guard lock(registry().mutex);
  for (uint32_t pid : registry().pids) kill_listed(pid);
}

void kill_tracked_groups_at_once() noexcept {
  // Set before the slots are read, and read by a reaper after it cleared its slot: either the kill
  // sees the slot empty, or the reaper sees the flag and never reaps.
  g_ending_at_once.store(true);
  for (auto& slot : g_mirror)
    if (const pid_t pid = slot.load(); pid > 0) ::kill(-pid, SIGKILL);
}

}  // namespace qm::job_process
