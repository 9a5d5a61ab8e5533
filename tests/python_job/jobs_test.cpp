// Whole jobs with this machine's /usr/bin/python3 (registered through "python.json") and a model
// table of the tests' own: progress and output, failure reasons, cancel, the time limit, the model
// check and the runner lock.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_ai/download/sha256.h"
#include "python_env/registry.h"
#include "python_job/helpers.h"
#include "python_job/jobs.h"
#include "python_models/model_files.h"
#include "support/temp_dir.h"

namespace qm::python_job {
namespace {

namespace fs = std::filesystem;
// The default interpreter of run(). There is no skip when it is missing, so these tests need it
// installed.
const std::string kPython = "/usr/bin/python3";

// Sets an environment variable for the lifetime of the object and then restores the old value, or
// unsets it if there was none. The name is kept as a pointer, so it must outlive the object; the
// literals used here do.
class EnvVar {
 public:
  EnvVar(const char* name, const fs::path& value) : name_(name) {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was not set, which is not the same as being set to an empty value.
  std::optional<std::string> old_;
};

// Collects the progress events and lets a test wait for one.
class Events {
 public:
  // The returned callback holds a pointer to this object, so the object must outlive every job
  // that emits through it. Jobs may run on another thread, hence the lock.
  job_process::EmitEvent emit() {
    return [this](std::string_view event, const std::string& json) {
      std::lock_guard lock(mutex_);
      // Stored as the event name, a space and the JSON, the same form as kLoad and kWaiting, so
      // whole entries can be compared.
      events_.push_back(std::string(event) + " " + json);
      changed_.notify_all();
    };
  }
  std::vector<std::string> all() {
    // A copy is returned, so the caller can compare it without holding the lock.
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::count(events_.begin(), events_.end(), text);
  }
  void wait_for(const std::string& text, size_t times = 1) {
    std::unique_lock lock(mutex_);
    // Counts over the whole history, so an event that arrived before the call is not missed. There
    // is no time limit: the call returns only once the event has been seen `times` times.
    changed_.wait(lock, [&] { return std::count(events_.begin(), events_.end(), text) >= long(times); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// The stage event sent ahead of anything the script reports. Counting it tells how many jobs got
// as far as loading.
const std::string kLoad = R"(python-job-progress {"type":"stage","stage":"load"})";
const std::string kWaiting = R"(python-job-progress {"type":"phase","index":1,"total":2,"name":"waiting"})";

// Prints a phase line, then waits until it is killed.
const std::string kBlockingScript = R"(import quillmoor_job as job, subprocess, os, time
args = job.parser().parse_args()
child = subprocess.Popen(["sleep", "1000"])
with open(os.path.join(args.job, "..", "..", "child.pid"), "w") as f:
    f.write(str(child.pid))
job.stage(1, 2, "waiting")
time.sleep(1000)
)";

// Gives each test its own cache, data and config folders, a one-file model called "toy" and a list
// holding the system Python. A test picks a script with use_script, then calls run to wait for the
// result or start to have the job run in the background while it watches events_ and state_.
class PythonJobs : public ::testing::Test {
 protected:
  PythonJobs()
      : cache_("XDG_CACHE_HOME", dir_ / "cache"),
        data_("XDG_DATA_HOME", dir_ / "data"),
        config_("XDG_CONFIG_HOME", dir_ / "config") {
    // The digest is not the hash of "wwww", yet jobs do start, so for this weights file the check
    // before a job rests on its presence and its size of 4 bytes.
    python_models::Manifest manifest{"toy", "owner/toy", "0123456789abcdef0123456789abcdef01234567",
                                     {{"weights/w.safetensors", std::string(64, 'a'), 4, std::nullopt}}};
    // Kept in a member so that the text lives as long as the entry made from it.
    manifest_text_ = rec::write(manifest);
    models_.push_back({"toy", manifest_text_});
    model_folder_ = python_models::python_model_dir(paths_, "toy", models_).value();
    fs::create_directories(model_folder_ / "weights");
    std::ofstream(model_folder_ / "weights" / "w.safetensors") << "wwww";

    auto config = paths_.app_config_dir().value();
    fs::create_directories(config);
    python_file_ = config / python_env::kInterpretersFileName;
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(python_env::save_added_interpreters(python_file_, {kPython}));

    context_.paths = paths_;
    context_.emit = events_.emit();
    // The file path is copied into the callback, but the list is consulted at each call, so a test
    // may save another list after this point.
    context_.known_interpreter = [file = python_file_](const std::string& path) {
      return python_env::is_known_interpreter(file, path);
    };
    context_.models = models_;
  }

  // A runner of the toy model with its own script.
  void use_script(const std::string& script, long seconds = 600) {
    // The script is stored first because the runner is built from the member. The runner takes
    // in.txt of at most 16 bytes and must produce out.txt of at most 1024. Calling this again
    // replaces the previous runner.
    script_ = script;
    runners_ = {RunnerSpec{"toy_runner.py", script_, "toy", "toy", {{"in.txt", 16}}, {}, "out.txt", 1024,
                           std::chrono::seconds(seconds)}};
    context_.runners = runners_;
  }

  // Blocks until the job is over and gives the output's bytes or the failure.
  Result<std::string> run(std::uint64_t token, const std::string& input = "hello",
                          const std::string& interpreter = kPython) {
    return python_job_run(state_, context_, test::job_body(token, interpreter, "toy", {{"in.txt", input}}));
  }
  std::future<Result<std::string>> start(std::uint64_t token) {
    // The async policy forces a thread of its own. A deferred call would not begin before get(),
    // and a test waiting for an event first would wait forever.
    return std::async(std::launch::async, [this, token] { return run(token); });
  }

  fs::path jobs_folder() { return paths_.app_cache_dir().value() / "python-jobs"; }
  // A folder that was never created counts as empty.
  bool jobs_folder_empty() { return !fs::exists(jobs_folder()) || fs::is_empty(jobs_folder()); }

  // The order of these members matters. The folder must exist before the variables that point into
  // it, and the variables must be set before the resolver is made. On the way out the variables
  // are restored before the folder is removed.
  test::TempDir dir_{"qm-pyjob"};
  EnvVar cache_, data_, config_;
  shell::PathResolver paths_;
  std::string manifest_text_;
  std::vector<python_models::ManifestEntry> models_;
  fs::path model_folder_;
  std::optional<fs::path> python_file_;
  std::string script_;
  std::vector<RunnerSpec> runners_;
  Events events_;
  JobContext context_;
  // Shared between the job's thread and the test: the cancel flags by token, the interpreter's
  // process id and the runner lock.
  PythonJobState state_;
};

// The "ok: " in front keeps an unexpected success from passing for an expected error text.
std::string message(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().message; }

TEST_F(PythonJobs, SucceedsWithProgressAndOutput) {
  // The script asserts that it was given the model folder, reads its input from the job folder and
  // writes it back reversed, so "hello" must return as "olleh".
  use_script(R"(import quillmoor_job as job, os, sys
args = job.parser().parse_args()
assert os.path.isdir(os.path.join(args.model, "weights"))
job.stage(1, 2, "reading")
job.step(3, 20)
data = open(job.job_file(args, "in.txt"), "rb").read()
sys.stderr.write("a warning on stderr\n")
job.write_output(args, "out.txt", data[::-1])
)");
  auto result = run(11);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "olleh");
  // The exact list: the load stage comes first, then the script's own reports in order, and the
  // line on stderr adds no event.
  EXPECT_EQ(events_.all(), (std::vector<std::string>{
                               kLoad,
                               R"(python-job-progress {"type":"phase","index":1,"total":2,"name":"reading"})",
                               R"(python-job-progress {"type":"step","step":3,"steps":20})"}));
  EXPECT_TRUE(jobs_folder_empty());
  // A finished job leaves nothing behind: no cancel flag, and a process id of 0.
  EXPECT_TRUE(state_.cancel_flags.lock().value()->empty());
  EXPECT_EQ(state_.pid.load(), 0u);
  std::ifstream log(paths_.app_log_dir().value() / "python-job-toy.log");
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // What the script writes to stderr ends up in the model's log file, even when the job succeeds.
  EXPECT_EQ(logged, "a warning on stderr\n");
}

TEST_F(PythonJobs, FailureReasons) {
  // The error is compared as a whole, so the table also pins which source wins: a QUILLMOOR_ERROR
  // line hides the noise around it, otherwise the tail of stderr is used, then a telling line of
  // stdout, and last the exit status.
  struct Case {
    std::string script;
    std::string error;
  };
  const std::string head = "import quillmoor_job as job, sys\nargs = job.parser().parse_args()\n";
  const std::vector<Case> cases = {
      {head + "sys.stderr.write('noise\\nQUILLMOOR_ERROR   bad-input mesh is short  \\nmore\\n')\nsys.exit(1)\n",
       "bad-input mesh is short"},
      {head + "def main():\n    import qm_no_such_module_here\njob.run(main)\n", "missing-package qm_no_such_module_here"},
      {head + "def main():\n    raise RuntimeError('CUDA Out Of Memory')\njob.run(main)\n", "out-of-memory"},
      {head + "def main():\n    raise job.JobError('bad-input', 'not   a\\nmesh')\njob.run(main)\n",
       "bad-input not a mesh"},
      {head + "for i in range(14): sys.stderr.write('line %d\\n\\n' % i)\n",
       "line 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12\nline 13"},
      {head + "print('first error')\nprint('step failed here')\nprint('done')\n", "step failed here"},
      {head, "the job stopped (exit 0)"},
      {head + "sys.exit(3)\n", "the job stopped (exit 3)"},
      {head + "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", "the job stopped (exit 137)"},
      {head + "open(args.job + '/out.txt', 'w').close()\n", "out.txt came back empty or too large"},
      {head + "open(args.job + '/out.txt', 'w').write('x' * 1025)\n", "out.txt came back empty or too large"},
      {head + "import os\nos.mkdir(args.job + '/out.txt')\n", "the job stopped (exit 0)"},
  };
  std::uint64_t token = 100;
  for (const auto& c : cases) {
    use_script(c.script);
    EXPECT_EQ(message(run(token++)), c.error) << c.script;
  }
  // The job folder must be removed after a failure too, whatever the reason was.
  EXPECT_TRUE(jobs_folder_empty());
}

TEST_F(PythonJobs, RefusedBeforeStart) {
  // If Python were started after all, this script would fail with a traceback, which matches none
  // of the messages expected below.
  use_script("open('/nonexistent/never', 'w')\n");
  // An executable that would start without trouble, but is neither listed nor in a searched
  // folder.
  const std::string fake = (dir_ / "python3").string();
  std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
  fs::permissions(fake, fs::perms::owner_all);
  // The cast selects the overload taking a raw payload; null is a request that came without bytes.
  EXPECT_EQ(message(python_job_run(state_, context_, static_cast<const shell::RawPayload*>(nullptr))),
            "expected the job's bytes");
  EXPECT_EQ(message(run(1, "x", fake)), "that Python is not one the app found or you added");
  // 17 bytes, one more than the runner allows for in.txt.
  EXPECT_EQ(message(run(1, std::string(17, 'x'))), "in.txt is too large");

  // A changed weights file, then a missing one.
  std::ofstream(model_folder_ / "weights" / "w.safetensors") << "www";
  // "www" is 3 bytes where the manifest says 4. The wording is left open, but it must be a
  // failure.
  auto changed = run(2);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().message, "");
  fs::remove(model_folder_ / "weights" / "w.safetensors");
  EXPECT_EQ(message(run(3)), "not-downloaded");

  // The built-in models are not published in this build.
  context_.runners = builtin_runners();
  context_.models = python_models::builtin_manifests();
  EXPECT_EQ(message(python_job_run(state_, context_, test::job_body(4, kPython, "triposg", {{"image.png", "p"}}))),
            "not-available");
  // Not even the load stage is announced for a refused job.
  EXPECT_TRUE(events_.all().empty());
  EXPECT_TRUE(jobs_folder_empty());
  EXPECT_TRUE(state_.cancel_flags.lock().value()->empty());
}

// A built-in runner script, carried by the program and written by the job, runs on the system
// Python up to the import of its model's code, which needs a package that is not installed.
TEST_F(PythonJobs, BuiltInRunnerRunsUpToItsModelCode) {
  const std::string code = "import qm_absent_package.inner\n";
  local_ai::download::Sha256 digest;
  // The code file is listed with its true digest and size; the weights below match in size only.
  digest.update(code);
  std::vector<python_models::ModelFile> files = {{"src/hy_nomas/__init__.py", digest.hex(), code.size(), std::nullopt}};
  for (const char* weights : {"weights/transformer.safetensors", "weights/vae.safetensors",
                              "weights/text_encoder.safetensors"})
    files.push_back({weights, std::string(64, 'b'), 1, std::nullopt});
  const std::string text = rec::write(python_models::Manifest{"hy-nomas", "owner/hy-nomas",
                                                              "0123456789abcdef0123456789abcdef01234567", files});
  const std::vector<python_models::ManifestEntry> models{{"hy-nomas", text}};
  const fs::path folder = python_models::python_model_dir(paths_, "hy-nomas", models).value();
  for (const auto& file : files) {
    fs::create_directories((folder / file.path).parent_path());
    // Each file gets the length its manifest entry names: the import line for the Python file, one
    // byte for the weights.
    std::ofstream(folder / file.path) << (file.path.ends_with(".py") ? code : "w");
  }
  context_.runners = builtin_runners();
  context_.models = models;

  auto result = python_job_run(state_, context_,
                               test::job_body(81, kPython, "hy-nomas", {{"job.json", R"({"prompt":"a shot"})"}}));
  // The import in the model's code fails, and the runner turns that into the code for a missing
  // package. The events below show that it happened in phase 2 of 4.
  EXPECT_EQ(message(result), "missing-package qm_absent_package");
  EXPECT_EQ(events_.all(), (std::vector<std::string>{
                               kLoad,
                               R"(python-job-progress {"type":"phase","index":1,"total":4,"name":"prepare"})",
                               R"(python-job-progress {"type":"phase","index":2,"total":4,"name":"load"})"}));
  EXPECT_TRUE(jobs_folder_empty());
  // An import normally leaves compiled files beside the module. The model folder must stay exactly
  // as its manifest describes it.
  EXPECT_FALSE(fs::exists(folder / "src" / "hy_nomas" / "__pycache__"));
}

TEST_F(PythonJobs, JobFolderCannotBeMade) {
  use_script("");
  // Only the parent is created, so that a regular file can take the cache folder's own place and
  // block the job folder inside it.
  fs::create_directories(paths_.app_cache_dir().value().parent_path());
  std::ofstream(paths_.app_cache_dir().value()) << "a file where the cache folder goes";
  auto result = run(61);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("create job folder: ")) << result.error().message;
  // The token is released on this early failure as well; otherwise it would stay taken.
  EXPECT_TRUE(state_.cancel_flags.lock().value()->empty());
}

TEST_F(PythonJobs, AnAddedInterpreterThatCannotStart) {
  use_script("");
  const std::string gone = (dir_ / "no-such-python").string();
  // The list accepts a path that does not exist, so the job passes the check for known
  // interpreters and fails only when the process is started.
  ASSERT_TRUE(python_env::save_added_interpreters(python_file_, {kPython, gone}));
  auto result = run(71, "x", gone);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("could not start Python: ")) << result.error().message;
  // Starting comes after the load stage, so that event has already gone out.
  EXPECT_EQ(events_.count(kLoad), 1u);
  EXPECT_TRUE(jobs_folder_empty());
}

// True when the process has no entry any more or is a zombie, which is dead but not yet reaped.
// The state letter is looked up after the last ")", because the command name itself may contain
// parentheses.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

TEST_F(PythonJobs, CancelByTokenKillsTheTree) {
  use_script(kBlockingScript);
  auto job = start(21);
  events_.wait_for(kWaiting);
  // The script writes and closes this file before it reports the phase, so after wait_for the
  // number is complete. Two levels up from the job folder is the cache folder.
  pid_t child = std::stoi(test::read_text(paths_.app_cache_dir().value() / "child.pid"));
  // Another token stops nothing.
  python_job_cancel(state_, 99);
  python_job_cancel(state_, 21);
  EXPECT_EQ(message(job.get()), "cancelled");
  // Checked at once, without polling: the grandchild must be dead by the time the job returns.
  EXPECT_TRUE(process_gone(child));
  // A cancel for a token without a job is still recorded under that token.
  EXPECT_TRUE(state_.cancel_flags.lock().value()->count(99));
}

// Quitting while a job runs: the exit step finds the interpreter's process id and stops its tree.
TEST_F(PythonJobs, TheExitStepStopsARunningJob) {
  stop_python_job_at_exit(state_);  // nothing running: nothing to do
  use_script(kBlockingScript);
  auto job = start(22);
  events_.wait_for(kWaiting);
  pid_t child = std::stoi(test::read_text(paths_.app_cache_dir().value() / "child.pid"));
  // While the job runs, the exit step depends on this id to find the process tree.
  ASSERT_NE(state_.pid.load(), 0u);
  stop_python_job_at_exit(state_);
  EXPECT_FALSE(message(job.get()).empty());  // the job ends with its interpreter killed
  EXPECT_TRUE(process_gone(child));
  // Reset after the job, so that a later exit step cannot hit an unrelated process that was given
  // the same id.
  EXPECT_EQ(state_.pid.load(), 0u);
}

TEST_F(PythonJobs, SameTokenTwiceAndAWaitingJob) {
  use_script(kBlockingScript);
  auto first = start(31);
  events_.wait_for(kWaiting);
  // Refused at once, without waiting for the first job to give up the runner.
  EXPECT_EQ(message(run(31)), "a job with that token is already running");
  // The refused call must not clear the flag, which belongs to the first job; without it job 31
  // could no longer be cancelled.
  EXPECT_TRUE(state_.cancel_flags.lock().value()->count(31));

  auto second = start(32);
  // The second job waits for the runner with its folder written; cancelling it does not start Python.
  while (!fs::exists(jobs_folder() / ("job-" + std::to_string(::getpid()) + "-32"))) std::this_thread::yield();
  // The waiting job is cancelled first. If 31 ended before that, 32 could take the runner and
  // start Python.
  python_job_cancel(state_, 32);
  python_job_cancel(state_, 31);
  EXPECT_EQ(message(first.get()), "cancelled");
  EXPECT_EQ(message(second.get()), "cancelled");
  // Two jobs but one load stage: the second never got past waiting.
  EXPECT_EQ(events_.count(kLoad), 1u);
  EXPECT_TRUE(jobs_folder_empty());
}

TEST_F(PythonJobs, TimeLimitStopsTheJob) {
  use_script(kBlockingScript, 1);
  // The limit of 1 second is reported in whole minutes, and 1 / 60 rounds down to 0.
  EXPECT_EQ(message(run(41)), "it took longer than 0 minutes, so it was stopped");
}

TEST_F(PythonJobs, DeleteIsRefusedWhileAJobRuns) {
  local_ai::download::DownloadRegistry registry{"download registry"};
  use_script(kBlockingScript);
  auto job = start(51);
  // Once the script has reported its phase, the job is sure to hold the runner.
  events_.wait_for(kWaiting);
  auto refused = python_model_delete(state_, paths_, registry, "toy", models_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a job is running; stop it first");
  EXPECT_TRUE(fs::exists(model_folder_ / "weights" / "w.safetensors"));
  python_job_cancel(state_, 51);
  // Besides checking the message, get() waits for the job to end; the delete below needs the
  // runner to be free.
  EXPECT_EQ(message(job.get()), "cancelled");

  ASSERT_TRUE(python_model_delete(state_, paths_, registry, "toy", models_));
  EXPECT_FALSE(fs::exists(model_folder_));

  // A poisoned runner lock refuses a delete with the same text as a running job, while a new job
  // gets a message of its own.
  state_.runner.poison();
  EXPECT_EQ(python_model_delete(state_, paths_, registry, "toy", models_).error().message,
            "a job is running; stop it first");
  EXPECT_EQ(message(run(52)), "the Python job runner is poisoned");
}

}  // namespace
}  // namespace qm::python_job
