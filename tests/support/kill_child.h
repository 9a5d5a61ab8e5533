// A test's own disabled test run as a child process and killed with SIGKILL at a chosen moment of its
// work, for tests of what a kill leaves behind.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace qm::test {

struct KilledChild {
  int status = 0;     // the child's wait status: killed, or ended by itself before the kill
  std::string error;  // why the child could not be run or reaped
};

// Runs this test binary's disabled test `test_name` ("Suite.DISABLED_Name") as a child, with the
// environment as it is now and its standard output on /dev/null. Once the child has created `ready`
// (within a minute), waits `delay`, kills it and reaps it, then removes `ready`. A child that ended
// while the parent looked for its start (a parent held off the processor for longer than the whole
// task) is reaped by that look: its status is the one kept, and it is not killed, since its process
// id may already belong to another process.
inline KilledChild kill_child_after(const std::string& test_name, const std::filesystem::path& ready,
                                    std::chrono::microseconds delay) {
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  KilledChild out;
  if (spawned != 0) {
    out.error = std::string("posix_spawn: ") + std::strerror(spawned);
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t ended = 0;
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline &&
         (ended = ::waitpid(child, &out.status, WNOHANG)) == 0)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (ended == 0) {
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    ended = ::waitpid(child, &out.status, 0);
  }
  if (ended != child) out.error = std::string("waitpid: ") + std::strerror(errno);
  std::filesystem::remove(ready);
  return out;
}

}  // namespace qm::test
