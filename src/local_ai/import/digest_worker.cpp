/*
 * Hashes chunks on a background thread. submit() marks a slot busy and queues its index, run()
 * hashes the slots in queue order and clears the flag, and acquire() and finish() wait for that
 * flag. One mutex guards the queue and the flags, and one condition variable serves all the waits.
 */
#include "local_ai/import/digest_worker.h"

#include <string_view>

namespace qm::local_ai::model_import {

DigestWorker::DigestWorker(size_t buffers, size_t buffer_bytes) : buffer_bytes_(buffer_bytes), slots_(buffers) {
  for (auto& slot : slots_) slot.bytes.resize(buffer_bytes);
  auto thread = spawn_thread({"import-digest"}, [this] { run(); });
  if (thread) {
    thread_ = std::move(*thread);
    threaded_ = true;
  }
}

DigestWorker::~DigestWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (threaded_) thread_.join();
}

void DigestWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping is tested before the queue, so chunks still waiting are dropped unhashed.
    if (stopping_) return;
    const size_t i = queue_.front();
    queue_.pop_front();
    Slot& slot = slots_[i];
    lock.unlock();
    // Hashing runs unlocked so the caller can fill other slots meanwhile; the busy flag keeps
    // acquire() from handing this one out.
    sha_.update(std::string_view(slot.bytes.data(), slot.size));
    lock.lock();
    slot.busy = false;
    changed_.notify_all();
  }
}

char* DigestWorker::acquire(size_t i) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !slots_[i].busy; });
  return slots_[i].bytes.data();
}

void DigestWorker::submit(size_t i, size_t n) {
  if (!threaded_) {
    sha_.update(std::string_view(slots_[i].bytes.data(), n));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    slots_[i].size = n;
    slots_[i].busy = true;
    queue_.push_back(i);
  }
  changed_.notify_all();
}

std::string DigestWorker::finish() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      for (const auto& slot : slots_)
        if (slot.busy) return false;
      return true;
    });
  }
  std::string hex = sha_.hex();
  sha_.reset();
  return hex;
}

}  // namespace qm::local_ai::model_import
