#include "core/task_pool.h"

#include "core/panic.h"
#include "core/thread.h"

namespace qm {

struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  size_t idle = 0;
  size_t workers = 0;
  bool closing = false;
};

TaskPool::TaskPool(std::string thread_name, std::chrono::milliseconds linger)
    : name_(std::move(thread_name)), linger_(linger), state_(std::make_shared<State>()) {}

TaskPool::~TaskPool() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->wake.notify_all();
}

TaskPool& TaskPool::shared() {
  // Never destroyed: tasks still running at exit keep using it until the process ends.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

size_t TaskPool::workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

void TaskPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  if (state_->idle >= state_->queue.size()) {
    state_->wake.notify_one();
    return;
  }
  ++state_->workers;
  lock.unlock();
  auto state = state_;
  auto linger = linger_;
  auto thread = spawn_thread({name_}, [state, linger] {
    std::unique_lock l(state->mutex);
    for (;;) {
      while (state->queue.empty()) {
        if (state->closing) {
          --state->workers;
          return;
        }
        ++state->idle;
        bool woke = state->wake.wait_for(l, linger, [&] { return !state->queue.empty() || state->closing; });
        --state->idle;
        if (!woke) {
          --state->workers;
          return;
        }
      }
      auto job = std::move(state->queue.front());
      state->queue.pop_front();
      l.unlock();
      guard_entry(job);
      job = nullptr;  // release what the task captured before waiting again
      l.lock();
    }
  });
  if (!thread) {
    // No thread to be had: run it on a worker that frees up; the count goes back.
    std::lock_guard l(state_->mutex);
    --state_->workers;
    return;
  }
  thread->detach();
}

}  // namespace qm
