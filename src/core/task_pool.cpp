#include "core/task_pool.h"

#include <cstdint>

#include "core/panic.h"
#include "core/thread.h"

namespace qm {

struct TaskPool::State {
  std::string name;
  std::chrono::milliseconds linger;
  TaskPoolLimits limits;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable watch;
  std::deque<std::function<void()>> queue;
  size_t idle = 0;
  size_t workers = 0;
  uint64_t taken = 0;  // tasks a worker has taken from the queue, ever
  bool watching = false;
  bool closing = false;
};

namespace {

using State = std::shared_ptr<TaskPool::State>;

void work(const State& state) {
  std::unique_lock l(state->mutex);
  for (;;) {
    while (state->queue.empty()) {
      if (state->closing) {
        --state->workers;
        return;
      }
      ++state->idle;
      bool woke = state->wake.wait_for(l, state->linger, [&] { return !state->queue.empty() || state->closing; });
      --state->idle;
      if (!woke) {
        --state->workers;
        return;
      }
    }
    auto job = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->taken;
    l.unlock();
    guard_entry(job);
    job = nullptr;  // release what the task captured before waiting again
    l.lock();
  }
}

// Called with the lock held and `workers` already counted for the new one.
void start_worker(const State& state, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  auto thread = spawn_thread({state->name}, [state] { work(state); });
  lock.lock();
  if (!thread) {
    // No thread to be had: the task runs on a worker that frees up (or a later one).
    --state->workers;
    return;
  }
  thread->detach();
}

// One thread per pool, only while tasks wait: adds a worker when the queue has stood still for the
// stall time with every worker busy.
void watch_queue(const State& state) {
  std::unique_lock l(state->mutex);
  while (!state->queue.empty() && !state->closing) {
    const uint64_t taken = state->taken;
    state->watch.wait_for(l, state->limits.stall, [&] { return state->closing; });
    if (state->closing) break;
    if (state->queue.empty() || state->taken != taken || state->idle > 0) continue;
    if (state->workers >= state->limits.ceiling) continue;
    ++state->workers;
    start_worker(state, l);
  }
  state->watching = false;
}

}  // namespace

TaskPool::TaskPool(std::string thread_name, std::chrono::milliseconds linger, TaskPoolLimits limits)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(thread_name);
  state_->linger = linger;
  state_->limits = limits;
  if (state_->limits.size == 0) state_->limits.size = 1;
  if (state_->limits.ceiling < state_->limits.size) state_->limits.ceiling = state_->limits.size;
}

TaskPool::~TaskPool() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->wake.notify_all();
  state_->watch.notify_all();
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

size_t TaskPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

void TaskPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  if (state_->idle >= state_->queue.size()) {
    state_->wake.notify_one();
    return;
  }
  if (state_->workers < state_->limits.size) {
    ++state_->workers;
    start_worker(state_, lock);
    return;
  }
  // Every worker is busy and the pool is at its size: the task waits its turn, watched.
  if (state_->watching) return;
  state_->watching = true;
  lock.unlock();
  auto watcher = spawn_thread({state_->name + "-watch"}, [state = state_] { watch_queue(state); });
  if (!watcher) {
    std::lock_guard l(state_->mutex);
    state_->watching = false;
    return;
  }
  watcher->detach();
}

}  // namespace qm
