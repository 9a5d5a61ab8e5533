// Fixtures of the runner tests: a temporary folder, helper scripts written into it, and checks that
// processes have really ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qm::job_process::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qm-job-process-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Writes an executable script.
inline fs::path write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << body;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<pid_t> read_pids(const fs::path& path) {
  std::vector<pid_t> pids;
  std::istringstream in(read_text(path));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Waits (bounded) until `path` holds at least `count` process ids.
inline std::vector<pid_t> wait_for_pids(const fs::path& path, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto pids = read_pids(path);
    if (pids.size() >= count || std::chrono::steady_clock::now() > deadline) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
inline char proc_state(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

inline pid_t proc_parent(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  char state;
  int ppid = 0;
  std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid);
  return ppid;
}

// Holds pidfds of processes that are alive now, to tell later, without any doubt about recycled
// ids, whether they have ended.
class Watch {
 public:
  explicit Watch(const std::vector<pid_t>& pids) : pids_(pids) {
    for (pid_t pid : pids) fds_.push_back(open_pidfd(pid));
  }
  ~Watch() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  bool all_alive_now() const {
    for (int fd : fds_) {
      if (fd < 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) return false;
    }
    return true;
  }
  // Kills whatever is still running, so a failed check cannot leave processes behind or hang a
  // reader of their output.
  void kill_survivors() const {
    for (int fd : fds_)
      if (fd >= 0) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  }
  // Waits (bounded) for every process to end; the ids of those still running.
  std::vector<pid_t> still_running(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::vector<pid_t> running;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] < 0) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds_[i], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) != 1) running.push_back(pids_[i]);
    }
    return running;
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<int> fds_;
};

// Orphans of killed helpers come to the test process (a child subreaper, see main) as zombies;
// reap those among `pids` so no test leaves anything behind.
inline void reap_our_zombies(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids)
    if (proc_parent(pid) == ::getpid()) ::waitpid(pid, nullptr, 0);
}

// Gone means: no such process any more, or ended and only waiting to be reaped.
inline bool gone_from_proc(pid_t pid) {
  char state = proc_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

}  // namespace qm::job_process::testing
