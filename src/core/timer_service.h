// One thread for every short timer of the process (a parked request's time limit and the like):
// a thousand waits cost one thread, not a thousand. A timer's task runs on that thread at its
// moment, so it must be quick and must not wait for anything that waits for a timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace qm {

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;

  // The process-wide service; its thread starts with the first timer.
  static TimerService& shared();

  TimerService();
  ~TimerService();  // drops the timers not yet due; only for services of one's own
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs `task` once `when` has come (at once for a moment past). An exception it throws is reported
  // as a panic and does not stop the service.
  void at(Clock::time_point when, std::function<void()> task);
  void after(std::chrono::milliseconds delay, std::function<void()> task) { at(Clock::now() + delay, std::move(task)); }

  // Timers not yet run.
  size_t pending() const;

 struct State;  // shared by the service and its threads; its own .cpp only

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm
