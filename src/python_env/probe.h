// Checking one interpreter by running a small probe program in it under a time limit, asking the
// NVIDIA tool about the machine's GPUs, and the scan that combines both into the page's report.
//
// These children are short checks bounded by their own time limits: they are not entered in the
// tracked-children list, and every one ends within its limit or is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "job_process/spawn.h"
#include "python_env/discovery.h"
#include "python_env/records.h"

namespace qm::python_env {

inline constexpr std::chrono::seconds kProbeTimeLimit{90};
inline constexpr std::chrono::seconds kNvidiaTimeLimit{15};
inline constexpr size_t kMaxCapturedOutput = 262144;

// The outcome of run_with_time_limit.
struct Finished {
  std::string output;  // standard output, at most kMaxCapturedOutput bytes, decoded lossily
};
struct TimedOut {};
struct Failed {
  std::string message;
};
using TimedRun = std::variant<Finished, TimedOut, Failed>;

// Runs the command with standard input and standard error on the null device and standard output
// captured (the rest beyond the cap is drained and dropped). Whatever the exit code, an ended child
// is Finished; past the limit the child's process group is killed and reaped.
TimedRun run_with_time_limit(job_process::SpawnOptions command, std::chrono::milliseconds limit);

// The failure of one probe; `text()` is what the page sees.
struct ProbeError {
  enum class Kind { start, timeout, not_python };
  Kind kind = Kind::start;
  std::string message;
  std::string text() const;
};

// The probe program and the package names it is asked about, in order.
extern const std::string_view probe_script;
const std::vector<std::string>& probe_packages();

// The text after "QUILLMOOR_PROBE " on the first line that, trimmed, begins with it.
std::optional<std::string_view> find_probe_marker(std::string_view output);

// Runs the probe in the interpreter inside a fresh work folder in the temporary folder; the record
// has `path` set to the interpreter and `added` false.
std::variant<Interpreter, ProbeError> probe_interpreter(const fs::path& interpreter, std::chrono::milliseconds limit);

// The NVIDIA tool's answers turned into NvidiaInfo: `query` is the CSV of the GPU query, `summary`
// the plain run's text. None without a line of at least three parts.
std::optional<NvidiaInfo> parse_nvidia(std::string_view query, std::string_view summary);

// Finds "nvidia-smi" on PATH (then /usr/bin), runs its query and summary, and parses them.
std::optional<NvidiaInfo> nvidia_probe(const SearchEnv& env = SearchEnv::from_environment());

// Probes the added interpreters and every found one that is not the same as an added one, four at
// a time beside the GPU probe.
PythonReport scan_interpreters(const std::vector<std::string>& added,
                               const SearchEnv& env = SearchEnv::from_environment(),
                               std::chrono::milliseconds limit = kProbeTimeLimit);

}  // namespace qm::python_env
