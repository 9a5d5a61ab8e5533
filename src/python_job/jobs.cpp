/*
 * Turns one raw request from the page into a Python run and hands back the bytes of the file that
 * run leaves. The request is parsed and checked before anything touches the disk, then its inputs
 * go into a folder of their own, and the job waits there for the runner lock. Under that lock the
 * model files are checked, the scripts are written and the interpreter runs beside a watchdog
 * thread. Cancel, exit and model delete meet the job through PythonJobState: the flag by token,
 * the current token, the process id and the lock itself. The folder and the flag are dropped once
 * the run returns.
 */
#include "python_job/jobs.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/atomic_file.h"
#include "job_process/files.h"
#include "job_process/registry.h"
#include "job_process/runner.h"
#include "job_process/text.h"
#include "python_env/registry.h"
#include "python_job/scripts.h"
#include "python_models/commands.h"
#include "python_models/model_files.h"

namespace qm::python_job {

namespace fs = std::filesystem;

namespace {

// python_job_run compares a failure's text with this constant to tell a busy token from other
// folder errors, so prepare_python_job must return it unchanged.
constexpr std::string_view kTokenBusy = "a job with that token is already running";
constexpr size_t kErrorTailLines = 12;

// The error code is dropped on purpose: a folder that cannot be removed must not replace the job's
// own result.
void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, because an empty one matches everywhere and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Waits for the end of the run for at most the limit; when the time runs out it marks the job as
// timed out and stops the interpreter's tree (only a still-tracked id is ever killed).
class Watchdog {
 public:
  // The thread starts in the constructor's body, after the mutex and flags have their initial
  // values. It keeps a reference to `pid`, which must outlive this object.
  Watchdog(std::chrono::seconds limit, std::atomic<uint32_t>& pid) {
    thread_ = std::thread([this, limit, &pid] {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wake-ups and a finish() that came before the wait began; in
      // both cases `done_` decides, not the notification.
      if (changed_.wait_for(lock, limit, [this] { return done_; })) return;
      timed_out_ = true;
      // The lock is released first so that timed_out() and the first half of finish() do not wait
      // for the kill.
      lock.unlock();
      // The id is read now and not at construction, because the watchdog is created before the
      // interpreter starts.
      job_process::kill_tracked_tree(pid.load());
    });
  }
  ~Watchdog() { finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // May be called twice: run_locked calls it and the destructor calls it again, when the thread is
  // no longer joinable. After the join `timed_out_` can no longer change, and no kill from this
  // watchdog is still under way.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool timed_out() {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool timed_out_ = false;
  std::thread thread_;
};

// The name depends on the runner's key alone, so the next run of the same runner replaces the log.
// Without a log folder it goes to the system's temporary folder.
fs::path log_file(const shell::PathResolver& paths, const RunnerSpec& runner) {
  auto dir = paths.app_log_dir();
  fs::path folder = dir ? *dir : fs::temp_directory_path();
  return folder / ("python-job-" + runner.key + ".log");
}

// The two helper modules are put beside the runner script because Python searches the script's own
// folder for imports.
Status write_scripts(const fs::path& folder, const RunnerSpec& runner) {
  const std::pair<std::string_view, std::string_view> files[] = {{runner.script_file, runner.script},
                                                                  {kJobModuleFile, kJobModuleScript},
                                                                  {kCutoutModuleFile, kCutoutModuleScript}};
  for (const auto& [name, text] : files) {
    auto written = job_process::write_new_file(folder / name, text);
    if (!written) return fail("write the runner: " + written.error().message);
  }
  return ok();
}

// The job's error when the script did not leave a usable output.
std::string failure_text(const job_process::JobOutcome& outcome, const job_process::ProgressParseState& parse) {
  // The marker line is the script's own reason, so it wins over the raw stderr text. Without one
  // come the last stderr lines, then the last error line gathered from the progress text, then the
  // bare exit code.
  if (auto marker = job_process::find_error_marker(outcome.stderr_tail))
    return std::string(job_process::trim_space(*marker));
  auto lines = job_process::collect_lines(outcome.stderr_tail);
  if (!lines.empty()) {
    size_t first = lines.size() > kErrorTailLines ? lines.size() - kErrorTailLines : 0;
    std::string out;
    for (size_t i = first; i < lines.size(); ++i) {
      if (i > first) out += "\n";
      out += lines[i];
    }
    return out;
  }
  if (!parse.error_lines.empty()) return parse.error_lines.back();
  return "the job stopped (exit " + std::to_string(static_cast<int32_t>(outcome.exit_code)) + ")";
}

Result<std::string> read_output(const fs::path& file, const RunnerSpec& runner) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // The size is tested before the read so that an oversized file is never loaded into memory. A
  // file of exactly the limit passes.
  if (ec || size == 0 || size > runner.max_output_bytes)
    return fail(runner.output_file + " came back empty or too large");
  auto bytes = read_file(file);
  if (!bytes) return fail("read the result: " + bytes.error().message);
  return std::move(bytes).value();
}

// Everything of a job between taking and releasing the runner lock, once `current` is set.
Result<std::string> run_locked(PythonJobState& state, const JobContext& context, const std::string& interpreter,
                               const RunnerSpec& runner, const CancelFlag& cancel, const fs::path& folder,
                               const fs::path& model_folder) {
  QM_TRY_VOID(write_scripts(folder, runner));
  context.emit(job_process::kPythonJobProgressEvent,
               job_process::media_event_json(job_process::StageEvent{"load"}));

  job_process::JobCommand command;
  command.program = interpreter;
  // -E ignores the PYTHON* environment variables, -B writes no bytecode files, -u leaves output
  // unbuffered so progress arrives as it happens, and -X utf8 fixes the text encoding whatever the
  // locale.
  command.args = {"-E", "-B", "-u", "-X", "utf8", (folder / runner.script_file).string(), "--job", folder.string(),
                  "--model", model_folder.string()};
  command.working_folder = folder;
  job_process::ProgressParseState parse;
  auto on_text = [&](std::string_view piece) { job_process::emit_python_job_progress(parse, context.emit, piece); };

  Watchdog watchdog(runner.time_limit, state.pid);
  auto outcome = job_process::run_job_process(command, state.pid, *cancel, on_text);
  // Stopped before the outcome is looked at, so the time-out answer below is final and a failed
  // start does not leave the timer running.
  watchdog.finish();
  if (!outcome) return fail(replace_all(outcome.error().message, "the generator", "Python"));

  // The stderr tail goes through the same parse state with its events ignored: the run is over,
  // and only what failure_text reads still matters. The added line break ends a last line the
  // script left open.
  auto ignore = [](const job_process::MediaEvent&) {};
  job_process::feed_progress_text(parse, outcome->stderr_tail, ignore);
  job_process::feed_progress_text(parse, "\n", ignore);
  (void)write_file_atomic(log_file(context.paths, runner), outcome->stderr_tail);

  // Cancel is asked first, then the time limit, because either may have killed the interpreter and
  // its exit code would then give a misleading reason. A cancelled job reports "cancelled" even if
  // its output is complete.
  if (cancel->load()) return fail("cancelled");
  if (watchdog.timed_out())
    return fail("it took longer than " + std::to_string(runner.time_limit.count() / 60) +
                " minutes, so it was stopped");
  const fs::path output = folder / runner.output_file;
  std::error_code ec;
  // Both are needed: a file left by a script that exits with another code is not used, and exit
  // code 0 without the file is a failure.
  if (outcome->exit_code == 0 && fs::is_regular_file(output, ec)) return read_output(output, runner);
  return fail(failure_text(*outcome, parse));
}

}  // namespace

// The two callbacks hold the application by reference, so the context must not outlive it. The
// runner and model tables keep their built-in defaults.
JobContext JobContext::of(shell::App& app) {
  JobContext context;
  context.paths = app.path();
  context.emit = [&app](std::string_view event, const std::string& json) { app.emit(event, json); };
  context.known_interpreter = [&app](const std::string& path) { return python_env::is_known_interpreter(app, path); };
  return context;
}

// The body is a four-byte big-endian header length, the JSON header, then the inputs back to back
// in header order. Length bytes 00 00 01 2C mean a header of 300 bytes. The inputs are views into
// `body`, which must stay alive as long as the request.
Result<JobRequest> parse_job_request(std::string_view body) {
  if (body.size() <= 3) return fail("empty job request");
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  const std::uint32_t h = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  std::string_view rest = body.substr(4);
  if (h > kMaxHeaderBytes || h > rest.size()) return fail("bad job request");
  auto header = rec::read_text<JobHeader>(rest.substr(0, h));
  if (!header) return fail("bad job request: " + header.error().message);
  rest = rest.substr(h);
  JobRequest request{std::move(header).value(), {}};
  for (const auto& input : request.header.inputs) {
    // Each size is compared with what is left rather than added to a total, so huge declared sizes
    // cannot overflow. With 10 bytes left, inputs of 6 and 4 fit exactly; 6 and 5 fail at the
    // second.
    if (input.bytes > rest.size()) return fail("the job's inputs are shorter than the request says");
    request.inputs.push_back(rest.substr(0, input.bytes));
    rest = rest.substr(input.bytes);
  }
  if (!rest.empty()) return fail("the job request has bytes no input claims");
  return request;
}

// Works on the declared names and sizes alone; parse_job_request has already matched those sizes
// to the real bytes.
Status check_job_inputs(const RunnerSpec& runner, const JobHeader& header) {
  auto check = [&](const InputSpec& spec, bool required) -> Status {
    const JobInput* found = nullptr;
    size_t count = 0;
    for (const auto& input : header.inputs)
      if (input.name == spec.name) found = (++count == 1) ? &input : found;
    if (count == 0) return required ? Status(fail("the job needs " + spec.name)) : ok();
    if (count > 1) return fail(spec.name + " was sent twice");
    if (found->bytes > spec.max_bytes) return fail(spec.name + " is too large");
    return ok();
  };
  for (const auto& spec : runner.required_inputs) QM_TRY_VOID(check(spec, true));
  for (const auto& spec : runner.optional_inputs) QM_TRY_VOID(check(spec, false));
  for (const auto& input : header.inputs)
    if (!find_input_spec(runner, input.name)) return fail(input.name + " is not an input of " + runner.key);
  return ok();
}

// Returns the token's flag, creating it on first use by either side. A cancel that arrives before
// the job has asked for its flag is therefore kept, and the job finds it already set.
CancelFlag job_cancel_flag(PythonJobState& state, std::uint64_t token) {
  auto flags = state.cancel_flags.lock();
  // A poisoned map still hands the job a flag of its own, which nothing else can set.
  if (!flags) return std::make_shared<std::atomic<bool>>(false);
  auto& slot = (**flags)[token];
  if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
  return slot;
}

void drop_cancel_flag(PythonJobState& state, std::uint64_t token) {
  if (auto flags = state.cancel_flags.lock()) (*flags)->erase(token);
}

Result<fs::path> prepare_python_job(const shell::PathResolver& paths, std::uint64_t token, const RunnerSpec& runner,
                                    const JobHeader& header, const std::vector<std::string_view>& inputs) {
  auto cache = paths.app_cache_dir();
  if (!cache) return fail("no cache dir: " + cache.error().message);
  const fs::path jobs = *cache / "python-jobs";
  std::error_code ec;
  fs::create_directories(jobs, ec);
  if (ec) return fail("create job folder: " + ec.message());
  const fs::path folder = jobs / ("job-" + std::to_string(::getpid()) + "-" + std::to_string(token));
  // Creating the folder is also the claim on the token: false without an error means it already
  // exists. The process id in the name keeps two running copies of the app apart.
  if (!fs::create_directory(folder, ec)) {
    if (!ec) return fail(std::string(kTokenBusy));
    return fail("create job folder: " + ec.message());
  }
  for (size_t i = 0; i < header.inputs.size() && i < inputs.size(); ++i) {
    const auto& name = header.inputs[i].name;
    auto spec = find_input_spec(runner, name);
    if (!spec) {
      // The caller gets no path on failure, so every failing exit after the folder was created has
      // to remove it here.
      remove_folder(folder);
      return fail("unknown input");
    }
    auto written = job_process::write_new_file(folder / spec->name, inputs[i]);
    if (!written) {
      remove_folder(folder);
      return fail("write " + name + ": " + written.error().message);
    }
  }
  return folder;
}

Result<std::string> run_python_job(PythonJobState& state, const JobContext& context, const std::string& interpreter,
                                   const RunnerSpec& runner, std::uint64_t token, const CancelFlag& cancel,
                                   const fs::path& job_folder) {
  // Held until return, so the model checks below and the run form one unit that
  // python_model_delete cannot interrupt.
  auto held = state.runner.lock();
  if (!held) return fail("the Python job runner is poisoned");
  // The wait for the lock can be long, and a job cancelled meanwhile must not start.
  if (cancel->load()) return fail("cancelled");

  QM_TRY(auto manifest, python_models::read_model_manifest(runner.model_id, context.models));
  QM_TRY(auto model_folder, python_models::python_model_dir(context.paths, runner.model_id, context.models));
  QM_TRY_VOID(python_models::check_model_files(model_folder, manifest));

  if (auto current = state.current.lock()) **current = token;
  auto result = run_locked(state, context, interpreter, runner, cancel, job_folder, model_folder);
  // Cleared while the runner lock is still held, so it cannot wipe the token of the next job.
  if (auto current = state.current.lock()) (**current).reset();
  return result;
}

Result<std::string> python_job_run(PythonJobState& state, const JobContext& context, std::string_view body) {
  QM_TRY(auto request, parse_job_request(body));
  const JobHeader& header = request.header;
  if (!context.known_interpreter(header.interpreter))
    return fail("that Python is not one the app found or you added");
  QM_TRY(auto runner, find_runner(header.runner, context.runners));
  QM_TRY_VOID(check_job_inputs(runner, header));

  CancelFlag cancel = job_cancel_flag(state, header.token);
  auto folder = prepare_python_job(context.paths, header.token, runner, header, request.inputs);
  if (!folder) {
    // The flag of a token that is already running belongs to that job.
    if (folder.error().message != kTokenBusy) drop_cancel_flag(state, header.token);
    return fail(folder.error().message);
  }
  // The result is already in memory, so the folder can go whether the job succeeded or failed.
  auto result = run_python_job(state, context, header.interpreter, runner, header.token, cancel, *folder);
  remove_folder(*folder);
  drop_cancel_flag(state, header.token);
  return result;
}

Result<std::string> python_job_run(PythonJobState& state, const JobContext& context, const shell::RawPayload* raw) {
  if (!raw) return fail("expected the job's bytes");
  return python_job_run(state, context, raw->bytes);
}

Result<std::string> python_job_run(shell::App& app, const shell::RawPayload* raw) {
  auto* state = app.state<PythonJobState>();
  if (!state) return fail("the Python job state is not registered");
  return python_job_run(*state, JobContext::of(app), raw);
}

void python_job_cancel(PythonJobState& state, std::uint64_t token) {
  // The flag is set before `current` is read, which also covers a job that is still queued or has
  // no process id yet.
  job_cancel_flag(state, token)->store(true);
  // This lock stays held during the kill. The job must take it to clear its token, so no following
  // job can start and have its interpreter killed instead.
  auto current = state.current.lock();
  if (current && **current == token) job_process::kill_tracked_tree(state.pid.load());
}

void stop_python_job_at_exit(PythonJobState& state) {
  if (const uint32_t pid = state.pid.load(); pid != 0) job_process::kill_tracked_tree(pid);
}

Status python_model_delete(PythonJobState& state, const shell::PathResolver& paths,
                           local_ai::download::DownloadRegistry& registry, const std::string& model,
                           python_models::ManifestTable table) {
  // try_lock refuses at once where lock would block the caller for the rest of a job. The lock is
  // kept until the files are removed, so no job can start on a half-deleted model.
  auto held = state.runner.try_lock();
  if (!held || !held->has_value()) return fail("a job is running; stop it first");
  return python_models::remove_python_model(paths, registry, model, table);
}

}  // namespace qm::python_job
