#include "shell/main_queue.h"

#include "core/panic.h"

namespace qm::shell {

MainQueue::MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void MainQueue::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (!wake_pending_) wake = wake_pending_ = true;
  }
  // One wake per batch: the main loop drains everything that is queued when it gets there.
  if (wake && wake_) wake_();
}

size_t MainQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    wake_pending_ = false;
  }
  for (auto& task : batch) guard_entry(task);
  return batch.size();
}

bool MainQueue::empty() const {
  std::lock_guard lock(mutex_);
  return tasks_.empty();
}

}  // namespace qm::shell
