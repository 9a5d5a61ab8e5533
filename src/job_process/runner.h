// run_job_process: the one runner every helper job goes through.
//
// It starts the helper (see spawn.h for how), with its standard output and standard error piped,
// in the caller's working folder and with "TMPDIR" set to that folder's parent; hands the decoded
// standard output to the caller's callback while the helper runs; keeps the tail of its standard
// error; and lists the helper in the tracked-children list for as long as it runs, so a cancel, a
// watchdog or the exit clean-up can stop it with everything it started (`kill_tracked_tree`).
//
// It blocks until the helper has ended and both streams are exhausted: call it on a blocking worker
// thread, never on the main thread. That thread must stay alive while the helper runs (it does, the
// call blocks): the helper is killed when the thread that started it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qm::job_process {

struct JobCommand {
  std::filesystem::path program;  // a path, passed as is (a bare name is looked up in PATH)
  std::vector<std::string> args;  // passed in order, as a vector: no shell, no quoting, no expansion
  std::filesystem::path working_folder;  // an existing folder
  std::optional<std::filesystem::path> input_file;  // its contents become standard input
  // Extra environment, applied in order after "TMPDIR" (so a pair may override it).
  std::vector<std::pair<std::string, std::string>> env_pairs;
};

struct JobOutcome {
  // The exit status of a normal exit; 128 + the signal number for a helper ended by a signal.
  uint32_t exit_code = 0;
  // The last at most 1 MiB of standard error, starting at a character boundary.
  std::string stderr_tail;
};

// Pieces of decoded standard-output text, in order, each non-empty, not aligned to lines.
using OnText = std::function<void(std::string_view)>;

// One read takes up to a full pipe (64 KiB, the kernel's default pipe size), so a helper that
// streams fast costs one system call per pipe-full rather than sixteen.
inline constexpr size_t kReadBuffer = 64 * 1024;
inline constexpr size_t kStderrTail = 1024 * 1024;
inline constexpr size_t kStderrHold = 2 * 1024 * 1024;

// `pid_cell` holds the helper's process id from just after the start until just after it is reaped
// (0 otherwise); `cancel_flag` is read once, right after the start: when it is already set the tree
// is killed at once and the run ends normally. A cancel path on another thread sets the flag and
// calls `kill_tracked_tree(pid_cell)`.
//
// Errors: "open input: <error>" (nothing started), "could not start the generator: <error>" (nothing
// tracked), or the system's error text of a failed wait. Any exit code is a JobOutcome.
Result<JobOutcome> run_job_process(const JobCommand& command, std::atomic<uint32_t>& pid_cell,
                                   const std::atomic<bool>& cancel_flag, const OnText& on_text);

// The "TMPDIR" of a helper that works in `working_folder`: the folder's parent, or the folder
// itself when it has none (the root).
std::filesystem::path temp_dir_for(const std::filesystem::path& working_folder);

}  // namespace qm::job_process
