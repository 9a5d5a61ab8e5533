// Starting a child process the way every helper of the application is started:
//
// - the program and its arguments are passed as a vector straight to execve (no shell, no quoting);
// - the child leads a process group of its own, so its whole group can be stopped at once;
// - the child is killed (SIGKILL) when the thread that started it ends (PR_SET_PDEATHSIG), so a
//   helper never outlives the application even when the application itself is killed;
// - the child inherits no descriptor besides its three standard streams: every other descriptor is
//   marked close-on-exec in the child before the exec;
// - signal dispositions that we changed (SIGPIPE is ignored process-wide, handlers we installed)
//   are back to their defaults in the child, and its signal mask is empty;
// - the parent gets a pidfd together with the process id, so waiting and signalling never hit a
//   recycled process id.
//
// The start uses clone(CLONE_VM | CLONE_VFORK), like posix_spawn does, so starting a helper from a
// process that maps gigabytes of model weights costs no page-table copy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "job_process/fd.h"

namespace qm::job_process {

// Where one standard stream of the child comes from or goes to.
struct Stdio {
  enum class Kind { null, inherit, pipe, fd };
  Kind kind = Kind::null;
  int fd = -1;  // Kind::fd: the descriptor to hand over (the caller keeps and closes its copy)

  static Stdio null_device() { return {Kind::null, -1}; }
  static Stdio inherit() { return {Kind::inherit, -1}; }
  static Stdio pipe() { return {Kind::pipe, -1}; }
  static Stdio from_fd(int fd) { return {Kind::fd, fd}; }
};

struct SpawnOptions {
  // A path is used as it is; a bare name is looked up in the PATH of `environment`.
  std::filesystem::path program;
  // The arguments after the program name (argument 0 is the program as given).
  std::vector<std::string> args;
  // Current folder of the child; empty: ours.
  std::filesystem::path working_folder;
  // The child's whole environment as "NAME=value" texts (see `environment_with`).
  std::vector<std::string> environment;
  Stdio stdin_stream = Stdio::null_device();
  Stdio stdout_stream = Stdio::null_device();
  Stdio stderr_stream = Stdio::null_device();
};

// A started child, not yet reaped. Only `wait_and_untrack` (registry.h) or `wait_child` reap it; a
// child that is in the tracked-children list must be reaped through `wait_and_untrack`, so that its
// process id never leaves the list later than the process itself.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return reaped_; }

  // The parent's ends of the streams asked for as pipes (empty otherwise).
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

 private:
  friend Result<ChildProcess> spawn_child(const SpawnOptions& options);
  friend struct ChildAccess;
  pid_t pid_ = 0;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

// Starts the child. The failure message is the operating system's error text ("No such file or
// directory", "Permission denied", ...); nothing is left running or unreaped on failure.
Result<ChildProcess> spawn_child(const SpawnOptions& options);

// Our own environment with `overrides` applied in order: a name that is already present is
// replaced, a new one is appended.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides);

// How an exit is reported as one number: the exit status of a normal exit, 128 + the signal number
// for a child ended by a signal (the shell's convention).
uint32_t exit_code_of(int code, int status);

// Waits without limit for a child that is not tracked and reaps it; the exit code or the system's
// error text.
Result<uint32_t> wait_child(ChildProcess& child);

// For the registry: marks a child as reaped after it reaped it itself.
struct ChildAccess {
  static void set_reaped(ChildProcess& child) { child.reaped_ = true; }
};

}  // namespace qm::job_process
