// The blocking pool: long work (downloads, children, pool loads, task commands) runs here, never on
// the main loop or on a server's I/O threads. A task may block for hours, so the pool grows with the
// work up to its size; beyond it tasks wait in a queue, because work a page can start by the
// thousand must not cost a thread each. A task can still wait for one queued behind it (a command
// that blocks until the page answers through another command), so a queue that has not moved for a
// moment while every worker is busy gets one more worker, up to a hard ceiling: slow growth under a
// flood, never a deadlock below the ceiling. Idle workers linger a few seconds for the next task
// and then end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qm {

struct TaskPoolLimits {
  // Workers started at once for waiting tasks.
  size_t size = 64;
  // Workers at most, the ones added to a stalled queue included.
  size_t ceiling = 256;
  // How long the queue may stand still, every worker busy, before one more worker is added.
  std::chrono::milliseconds stall{1000};
};

class TaskPool {
 public:
  explicit TaskPool(std::string thread_name = "qm-blocking",
                    std::chrono::milliseconds linger = std::chrono::seconds(10), TaskPoolLimits limits = {});
  ~TaskPool();  // does not wait for running tasks: they may block for hours
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The process-wide pool.
  static TaskPool& shared();

  // Runs `task` on a free worker, a new one while the pool is below its size, or else in its turn.
  // An exception it throws is reported as a panic and does not end the worker.
  void submit(std::function<void()> task);

  size_t workers() const;
  // Tasks waiting for a worker.
  size_t queued() const;

 struct State;  // shared by the service and its threads; its own .cpp only

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm
