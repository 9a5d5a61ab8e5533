#include "job_process/tree_kill.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_set>

#include "job_process/fd.h"

namespace qm::job_process {

namespace {

using Clock = std::chrono::steady_clock;

// Collecting stops growing here: a tree this large is a fork bomb, and what was found is killed.
constexpr size_t kMaxTree = 32768;
constexpr auto kFreezeTime = std::chrono::milliseconds(1000);

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool signal_pidfd(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// Reads a small /proc file whole; empty when it is gone.
std::string read_proc_file(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

std::optional<ProcStat> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::string text = read_proc_file(path);
  // "pid (comm) S ppid pgrp ...": the command name may hold anything, even ")", so look for the last one.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcStat st;
  int ppid = 0, pgrp = 0;
  if (std::sscanf(text.c_str() + close + 2, "%c %d %d", &st.state, &ppid, &pgrp) != 3) return std::nullopt;
  st.ppid = ppid;
  st.pgrp = pgrp;
  return st;
}

std::vector<pid_t> parse_pids(const std::string& text) {
  std::vector<pid_t> pids;
  pid_t value = 0;
  bool in_number = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      in_number = true;
    } else {
      if (in_number) pids.push_back(value);
      value = 0;
      in_number = false;
    }
  }
  if (in_number) pids.push_back(value);
  return pids;
}

bool is_number(const char* name) {
  if (!*name) return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

template <typename Fn>
void for_each_numeric_entry(const char* dir_path, Fn&& fn) {
  DIR* dir = ::opendir(dir_path);
  if (!dir) return;
  while (dirent* entry = ::readdir(dir))
    if (is_number(entry->d_name)) fn(static_cast<pid_t>(std::atoi(entry->d_name)));
  ::closedir(dir);
}

bool children_files_supported() {
  static const bool supported = [] {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::gettid()));
    return ::access(path, R_OK) == 0;
  }();
  return supported;
}

// A frozen process cannot fork any more: stopped, traced, or already ended.
bool frozen(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) return true;
  }
  auto st = read_stat(pid);
  return !st || st->state == 'T' || st->state == 't' || st->state == 'Z' || st->state == 'X';
}

struct Member {
  pid_t pid;
  UniqueFd pidfd;
};

void wait_until_gone(std::vector<Member>& members, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<pollfd> waiting;
  for (const auto& m : members)
    if (m.pidfd.valid()) waiting.push_back({m.pidfd.get(), POLLIN, 0});
  while (!waiting.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
    for (auto& p : waiting) p.revents = 0;
  }
}

}  // namespace

std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> children;
  if (children_files_supported()) {
    char task_dir[64];
    std::snprintf(task_dir, sizeof task_dir, "/proc/%d/task", pid);
    for_each_numeric_entry(task_dir, [&](pid_t tid) {
      char path[96];
      std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, tid);
      auto found = parse_pids(read_proc_file(path));
      children.insert(children.end(), found.begin(), found.end());
    });
  } else {
    for_each_numeric_entry("/proc", [&](pid_t candidate) {
      auto st = read_stat(candidate);
      if (st && st->ppid == pid) children.push_back(candidate);
    });
  }
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  return children;
}

size_t kill_process_tree(pid_t root, const TreeKillOptions& options) {
  if (root <= 0) return 0;
  std::vector<Member> members;
  UniqueFd root_fd(open_pidfd(root));
  if (!root_fd.valid() && !options.root_pinned) return 0;  // gone already
  members.push_back({root, std::move(root_fd)});

  auto signal_member = [&](const Member& m, int sig) {
    if (m.pidfd.valid())
      signal_pidfd(m.pidfd.get(), sig);
    else if (options.root_pinned && m.pid == root)
      ::kill(root, sig);
  };

  // Freeze first: a stopped process cannot start new ones while we look for its children.
  if (options.root_pinned) ::kill(-root, SIGSTOP);
  signal_member(members.front(), SIGSTOP);

  std::unordered_set<pid_t> known{root};
  const auto deadline = Clock::now() + kFreezeTime;
  for (;;) {
    // The walk is complete once a pass over a tree that was frozen before the pass finds nothing new.
    bool frozen_before = std::all_of(members.begin(), members.end(),
                                     [](const Member& m) { return frozen(m.pid, m.pidfd.get()); });
    bool found = false;
    for (size_t i = 0; i < members.size() && members.size() < kMaxTree; ++i) {
      const pid_t parent = members[i].pid;
      for (pid_t child : child_processes(parent)) {
        if (known.count(child)) continue;
        UniqueFd fd(open_pidfd(child));
        if (!fd.valid()) continue;
        // The id could have been recycled between the listing and the open: only a process whose
        // parent is still the one we listed it under is ours.
        auto st = read_stat(child);
        if (!st || st->ppid != parent) continue;
        signal_pidfd(fd.get(), SIGSTOP);
        known.insert(child);
        members.push_back({child, std::move(fd)});
        found = true;
      }
    }
    if (!found && frozen_before) break;
    if (Clock::now() >= deadline || members.size() >= kMaxTree) break;
    if (!found) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  if (options.root_pinned) ::kill(-root, SIGKILL);
  for (const auto& m : members) signal_member(m, SIGKILL);
  wait_until_gone(members, options.wait_for_exit);
  return members.size();
}

}  // namespace qm::job_process
