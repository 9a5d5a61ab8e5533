// The one FIFO queue from every thread onto the main loop. Anything that must happen on the main
// thread (a reply to the page, a channel message, an event, a window operation asked for elsewhere)
// is posted here and runs there in the order it was posted.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

namespace qm::shell {

class MainQueue {
 public:
  // `wake` is called (from the posting thread) when the queue turns non-empty; the back end then
  // arranges for drain() to run on the main thread.
  explicit MainQueue(std::function<void()> wake);

  // Any thread. Never blocks on the main thread.
  void post(std::function<void()> task);

  // Main thread. Runs every task queued before the call, in order, each through the panic guard,
  // and asks for another wake when more arrived meanwhile. Returns the number of tasks run.
  size_t drain();

  bool empty() const;

 private:
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool wake_pending_ = false;
};

}  // namespace qm::shell
