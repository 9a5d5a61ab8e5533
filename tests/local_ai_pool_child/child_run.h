// A child process for the pool tests and benchmark: the real executable (or a peer tool) with
// pipes on its three streams. Standard output is read line by line with a deadline; standard error
// is collected in the background so that a chatty child never blocks on a full pipe. The child is
// killed and reaped when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qm::test {

using namespace std::chrono_literals;

class ChildRun {
 public:
  ChildRun(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child starts with the default SIGPIPE disposition even though tests may ignore it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("cannot start " + program);
    }
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_thread_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
          std::lock_guard lock(err_mutex_);
          err_.append(buf, static_cast<size_t>(n));
        }
      }
      ::close(fd);
    });
  }

  ~ChildRun() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(10s);
    }
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_thread_.joinable()) stderr_thread_.join();
  }

  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to the child's standard input; false when the pipe is closed.
  bool write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next line of standard output without its line feed; nothing at the deadline or at the end
  // of the output (`ended()` tells which).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (const size_t feed = out_.find('\n'); feed != std::string::npos) {
        std::string line = out_.substr(0, feed);
        out_.erase(0, feed + 1);
        return line;
      }
      if (out_ended_) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n > 0) {
        out_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        out_ended_ = true;
      }
    }
  }

  // Everything the child writes on standard output until it closes the stream; nothing when the
  // stream is still open at the deadline (so a slow child is never mistaken for a short answer).
  std::optional<std::string> read_to_end(std::chrono::milliseconds timeout) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
               std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())))) {
      all += *line + "\n";
    }
    if (!out_ended_) return std::nullopt;
    return all + out_;
  }

  bool ended() const { return out_ended_ && out_.find('\n') == std::string::npos; }
  // What is left of the output after the last whole line (only meaningful once it ended).
  const std::string& rest() const { return out_; }

  // Exit code, or 128 + signal number; nothing when the child still runs at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  void kill(int signal = SIGKILL) {
    if (!status_) ::kill(pid_, signal);
  }

  std::string err() {
    std::lock_guard lock(err_mutex_);
    return err_;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string out_;
  bool out_ended_ = false;
  std::optional<int> status_;
  std::thread stderr_thread_;
  std::mutex err_mutex_;
  std::string err_;
};

}  // namespace qm::test
