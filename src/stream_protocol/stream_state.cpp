/*
 * Moves each responder in or out of one map under one mutex, so when an answer, a timeout and a
 * close compete for an id, the first to remove the entry gets the responder. Removals also wake
 * threads blocked in the timed take.
 */
#include "stream_protocol/stream_state.h"

#include <utility>
#include <vector>

namespace qm::stream_protocol {

std::optional<shell::SchemeResponder> PendingStreams::insert(uint64_t id, shell::SchemeResponder responder) {
  std::optional<shell::SchemeResponder> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::optional<shell::SchemeResponder>(std::move(responder));
    // On a new id this makes an empty entry, filled below; on a duplicate it leaves the old
    // responder in place to be moved out first.
    auto [it, inserted] = responders_.try_emplace(id);
    if (!inserted) dropped = std::move(it->second);
    it->second = std::move(responder);
  }
  // A displaced responder is answered (500) by its destructor, outside the lock.
  dropped.reset();
  return std::nullopt;
}

std::optional<shell::SchemeResponder> PendingStreams::take(uint64_t id) {
  std::optional<shell::SchemeResponder> taken;
  {
    std::lock_guard lock(mutex_);
    auto it = responders_.find(id);
    if (it == responders_.end()) return std::nullopt;
    taken = std::move(it->second);
    responders_.erase(it);
  }
  // Waiters for different ids share this condition variable, so waking just one could miss the
  // right one.
  changed_.notify_all();
  return taken;
}

bool PendingStreams::contains(uint64_t id) const {
  std::lock_guard lock(mutex_);
  return responders_.contains(id);
}

size_t PendingStreams::size() const {
  std::lock_guard lock(mutex_);
  return responders_.size();
}

std::optional<shell::SchemeResponder> PendingStreams::take_at(uint64_t id,
                                                             std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return closed_ || !responders_.contains(id); });
    // Waking before the deadline means the predicate held, so nothing is left to take.
    if (std::chrono::steady_clock::now() < deadline) return std::nullopt;  // answered or closed first
  }
  // The lock is released first because take() locks the same non-recursive mutex; an answer
  // slipping in between just makes take() return nothing.
  return take(id);
}

void PendingStreams::close() {
  std::unordered_map<uint64_t, shell::SchemeResponder> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Swapping under the lock that sets closed_ leaves no gap for an insert, and the responders'
    // destructors run after it is released.
    dropped.swap(responders_);
  }
  changed_.notify_all();
}

StreamState::~StreamState() { pending->close(); }

}  // namespace qm::stream_protocol
