// Python model jobs: the request framing and its checks, the job folder, the run under the one
// runner lock with its watchdog, and the three commands.
//
//   "python_job_run"      (task)  -> python_job_run(app, raw)               the output file's bytes
//   "python_job_cancel"   (main)  -> python_job_cancel(state, token)         null
//   "python_model_delete" (main)  -> python_model_delete(state, ...)         null
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "job_process/progress.h"
#include "local_ai/download/downloader.h"
#include "python_job/python_job_state.h"
#include "python_job/records.h"
#include "python_job/runners.h"
#include "python_models/manifests.h"
#include "shell/app.h"
#include "shell/paths.h"
#include "shell/types.h"

namespace qm::python_job {

inline constexpr std::uint32_t kMaxHeaderBytes = 65536;

// What a job needs of the application, so it can run without the application handle.
struct JobContext {
  shell::PathResolver paths;
  job_process::EmitEvent emit;
  std::function<bool(const std::string&)> known_interpreter;
  RunnerTable runners = builtin_runners();
  python_models::ManifestTable models = python_models::builtin_manifests();

  static JobContext of(shell::App& app);
};

struct JobRequest {
  JobHeader header;
  std::vector<std::string_view> inputs;  // slices of the body, one per header input
};

Result<JobRequest> parse_job_request(std::string_view body);
Status check_job_inputs(const RunnerSpec& runner, const JobHeader& header);

CancelFlag job_cancel_flag(PythonJobState& state, std::uint64_t token);
void drop_cancel_flag(PythonJobState& state, std::uint64_t token);

// The job folder: "<cache>/python-jobs/job-<pid>-<token>", holding the inputs.
Result<std::filesystem::path> prepare_python_job(const shell::PathResolver& paths, std::uint64_t token,
                                                 const RunnerSpec& runner, const JobHeader& header,
                                                 const std::vector<std::string_view>& inputs);

// Blocking: waits for the runner lock, then runs the job to its end.
Result<std::string> run_python_job(PythonJobState& state, const JobContext& context, const std::string& interpreter,
                                   const RunnerSpec& runner, std::uint64_t token, const CancelFlag& cancel,
                                   const std::filesystem::path& job_folder);

// "python_job_run": blocking (run it on a worker thread); the output file's bytes. The request must
// come as raw bytes (`raw` is null when the page sent keyed arguments): "expected the job's bytes".
Result<std::string> python_job_run(PythonJobState& state, const JobContext& context, std::string_view body);
Result<std::string> python_job_run(PythonJobState& state, const JobContext& context, const shell::RawPayload* raw);
Result<std::string> python_job_run(shell::App& app, const shell::RawPayload* raw);

// "python_job_cancel".
void python_job_cancel(PythonJobState& state, std::uint64_t token);

// The exit clean-up's step for the Python job: the running interpreter's whole tree is killed (a
// job's `pid` is recorded for as long as its interpreter runs; 0 means none). Never fails.
void stop_python_job_at_exit(PythonJobState& state);

// "python_model_delete": refused while a job holds the runner lock.
Status python_model_delete(PythonJobState& state, const shell::PathResolver& paths,
                           local_ai::download::DownloadRegistry& registry, const std::string& model,
                           python_models::ManifestTable table = python_models::builtin_manifests());

}  // namespace qm::python_job
