// The elastic blocking pool: long work (downloads, children, pool loads, task commands) runs here,
// never on the main loop or on a server's I/O threads. A task may block for hours, so the pool never
// makes a task wait for another: with no idle worker it starts a new one. Idle workers linger a few
// seconds for the next task and then end.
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

class TaskPool {
 public:
  explicit TaskPool(std::string thread_name = "qm-blocking",
                    std::chrono::milliseconds linger = std::chrono::seconds(10));
  ~TaskPool();  // does not wait for running tasks: they may block for hours
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The process-wide pool.
  static TaskPool& shared();

  // Starts `task` now. An exception it throws is reported as a panic and does not end the worker.
  void submit(std::function<void()> task);

  size_t workers() const;

 private:
  struct State;
  std::string name_;
  std::chrono::milliseconds linger_;
  std::shared_ptr<State> state_;
};

}  // namespace qm
