/*
 * Keeps armed timers in a map sorted by due time and runs them one after another on a single
 * detached thread. Arming a timer starts that thread when none is running and otherwise wakes it
 * only if the new timer is due first. The loop holds its own shared_ptr to the state, so the state
 * outlives a service destroyed while a task runs. The mutex guards the map and both flags but is
 * released during a task, so a task may arm further timers.
 */
#include "core/timer_service.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"

namespace qm {

struct TimerService::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  bool running = false;
  bool closing = false;
};

namespace {

void run_timers(const std::shared_ptr<TimerService::State>& state) {
  std::unique_lock lock(state->mutex);
  while (!state->closing) {
    if (state->timers.empty()) {
      state->changed.wait(lock);
      continue;
    }
    // Equal due times run in the order they were added. After either wait the loop starts over,
    // since an earlier timer or `closing` may have come meanwhile.
    auto first = state->timers.begin();
    if (TimerService::Clock::now() < first->first) {
      state->changed.wait_until(lock, first->first);
      continue;
    }
    auto task = std::move(first->second);
    state->timers.erase(first);
    lock.unlock();
    guard_entry(task);
    task = nullptr;  // release what it captured outside the lock
    lock.lock();
  }
}

}  // namespace

TimerService& TimerService::shared() {
  // Never destroyed: timers may be armed until the process ends.
  static TimerService* service = new TimerService();
  return *service;
}

TimerService::TimerService() : state_(std::make_shared<State>()) {}

TimerService::~TimerService() {
  // Declared outside the locked block so that the dropped tasks, and whatever they captured, are
  // destroyed after the mutex is released.
  std::multimap<Clock::time_point, std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    dropped.swap(state_->timers);
  }
  state_->changed.notify_all();
}

void TimerService::at(Clock::time_point when, std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  // Worked out before the insertion. If the thread sleeps until 500 ms, a timer for 200 ms must
  // wake it, while one for 500 or 800 ms need not.
  const bool earliest = state_->timers.empty() || when < state_->timers.begin()->first;
  state_->timers.emplace(when, std::move(task));
  if (state_->running) {
    if (earliest) state_->changed.notify_one();
    return;
  }
  // Set before unlocking, so a concurrent call does not start a second thread.
  state_->running = true;
  lock.unlock();
  auto thread = spawn_thread({"qm-timers"}, [state = state_] { run_timers(state); });
  if (thread) {
    thread->detach();
    return;
  }
  // Without its thread the service cannot keep time: the next timer tries again.
  log::error(log::kLib, "no thread for the timer service: {}", thread.message());
  lock.lock();
  state_->running = false;
}

size_t TimerService::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

}  // namespace qm
