// The streamed-media scheme's state: the parked requests of the "quillstream" scheme and the counter
// their numbers come from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "shell/scheme.h"

namespace qm::stream_protocol {

// How long a parked request waits for the page before it is answered 504.
inline constexpr std::chrono::milliseconds kStreamRequestTimeout{120'000};

// The parked requests, request number -> the responder of one web-view request. Shared between the
// state and each request's timer, so a timer never reaches for the state itself. Whoever takes
// a number out owns its responder and answers it; a number is taken out at most once.
class PendingStreams {
 public:
  // Parks `responder` under `id`; an entry that already holds the id is dropped. Refused (the
  // responder comes back) once the table is closed.
  std::optional<shell::SchemeResponder> insert(uint64_t id, shell::SchemeResponder responder);
  // The responder parked under `id`, now owned by the caller; nothing when it is not there.
  std::optional<shell::SchemeResponder> take(uint64_t id);
  bool contains(uint64_t id) const;
  size_t size() const;

  // Ends the table: every parked responder is dropped (which answers it 500 while the application
  // still exists). Later inserts are refused.
  void close();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, shell::SchemeResponder> responders_;
  bool closed_ = false;
};

// Registered once at start-up; lives for the whole process.
struct StreamState {
  StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
  // Closes the table: the timers may outlive the state, but not its responders, which need
  // the application to answer through.
  ~StreamState();

  std::shared_ptr<PendingStreams> pending = std::make_shared<PendingStreams>();
  // The number of the next request that passes validation; numbers are never reused in a run.
  std::atomic<uint64_t> next{0};
  // The product's wait; tests shorten it.
  std::chrono::milliseconds request_timeout = kStreamRequestTimeout;
};

// Defined here so that whoever manages the state needs no more than this header.
inline std::optional<shell::SchemeResponder> PendingStreams::insert(uint64_t id, shell::SchemeResponder responder) {
  std::optional<shell::SchemeResponder> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::optional<shell::SchemeResponder>(std::move(responder));
    auto [it, inserted] = responders_.try_emplace(id);
    if (!inserted) dropped = std::move(it->second);
    it->second = std::move(responder);
  }
  // A displaced responder is answered (500) by its destructor, outside the lock.
  dropped.reset();
  return std::nullopt;
}

inline std::optional<shell::SchemeResponder> PendingStreams::take(uint64_t id) {
  std::optional<shell::SchemeResponder> taken;
  {
    std::lock_guard lock(mutex_);
    auto it = responders_.find(id);
    if (it == responders_.end()) return std::nullopt;
    taken = std::move(it->second);
    responders_.erase(it);
  }
  return taken;
}

inline bool PendingStreams::contains(uint64_t id) const {
  std::lock_guard lock(mutex_);
  return responders_.contains(id);
}

inline size_t PendingStreams::size() const {
  std::lock_guard lock(mutex_);
  return responders_.size();
}

inline void PendingStreams::close() {
  std::unordered_map<uint64_t, shell::SchemeResponder> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(responders_);
  }
}

inline StreamState::~StreamState() { pending->close(); }

}  // namespace qm::stream_protocol
