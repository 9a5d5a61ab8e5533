/*
 * Starts children from the program's own executable and later ends them. A start is wrapped in a
 * task and queued for a single lasting thread, which spawns and tracks the child while the caller
 * waits on the task's future. If that thread could not be created, the caller runs the task
 * itself. The mutex guards the queue and is not held during a spawn.
 */
#include "local_ai/pool/child_start.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/paths.h"
#include "core/thread.h"
#include "job_process/registry.h"

namespace qm::local_ai::pool {

namespace {

// One thread for the life of the process that runs the starts handed to it, in order.
class LastingStarter {
 public:
  static LastingStarter& instance() {
    // The language runs this initialisation once even when several threads arrive together, so
    // they share one starter.
    static auto* starter = new LastingStarter();  // never destroyed, like its thread
    return *starter;
  }

  Result<job_process::ChildProcess> start(const job_process::SpawnOptions& options) {
    // Holding the options by reference is sound because start() waits for the result before it
    // returns.
    std::packaged_task<Result<job_process::ChildProcess>()> task([&options]() -> Result<job_process::ChildProcess> {
      auto child = job_process::spawn_child(options);
      if (child) job_process::track_child(*child);
      return child;
    });
    // Has to be taken before the task is moved into the queue.
    auto result = task.get_future();
    {
      std::unique_lock lock(mutex_);
      if (!running_) {  // no lasting thread: start here
        lock.unlock();
        task();
        return result.get();
      }
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  LastingStarter() {
    auto thread = spawn_thread({"pool-child-start"}, [this] { run(); });
    // Written only here, before another thread can get the instance, and run() does not read it.
    running_ = thread.ok();
    if (thread) thread->detach();
  }

  void run() {
    for (;;) {
      std::packaged_task<Result<job_process::ChildProcess>()> task;
      {
        std::unique_lock lock(mutex_);
        // The condition covers both a task queued before the wait began and a wake-up without
        // cause.
        ready_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs unlocked, so callers can queue further starts meanwhile. An exception goes into the
      // task's future and is rethrown to the waiting caller, so it does not end this thread.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<Result<job_process::ChildProcess>()>> queue_;
  bool running_ = false;
};

}  // namespace

Result<job_process::ChildProcess> start_hidden_child(const std::vector<std::string>& args, bool pipe_stdin,
                                                     bool* binary_missing) {
  std::filesystem::path exe = current_exe();
  std::error_code ec;
  if (exe.empty() || !std::filesystem::exists(exe, ec)) {
    // Lets the caller tell the two failures apart: true here, false when the start itself failed.
    // It is left untouched on success.
    if (binary_missing) *binary_missing = true;
    return fail("cannot locate the app binary: " + (ec ? ec.message() : std::string("No such file or directory")));
  }
  job_process::SpawnOptions options;
  options.program = exe;
  options.args = args;
  options.environment = job_process::environment_with({});
  options.stdin_stream = pipe_stdin ? job_process::Stdio::pipe() : job_process::Stdio::null_device();
  options.stdout_stream = job_process::Stdio::pipe();
  options.stderr_stream = job_process::Stdio::inherit();
  auto child = LastingStarter::instance().start(options);
  if (!child && binary_missing) *binary_missing = false;
  return child;
}

void kill_and_reap(job_process::ChildProcess& child) {
  // After reaping, the system may give the same pid to another process, which the kill would then
  // hit.
  if (child.reaped()) return;
  job_process::kill_tracked_tree(child.pid());
  (void)job_process::wait_and_untrack(child);
}

}  // namespace qm::local_ai::pool
