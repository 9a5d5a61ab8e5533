// The heartbeat of a waiting generation. While a generation waits for the engine lock or for its
// model to load, a heartbeat thread sends a progress record ("queued" or "loading", both counts 0)
// every period, but only when the process-wide activity counter moved since the last one: nothing
// is sent while nothing happens. The generation's first own event ends the heartbeat.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/result.h"
#include "core/thread.h"
#include "local_ai/progress/gen_event.h"

namespace qm::local_ai {

inline constexpr const char* kProgressLogTarget = "quill_moor_lib::local_ai::progress";
inline constexpr std::chrono::milliseconds kHeartbeatPeriod{5000};

// Moved by model loading and by every decoded prompt chunk and generated token; decisions leave it.
std::atomic<uint64_t>& activity_counter();

// Shared by one generation thread and its heartbeat thread.
struct HeartbeatState {
  std::atomic<uint8_t> engine_acquired{0};  // 1 once the generation holds the engine lock
  std::mutex mutex;                          // guards `done`
  bool done = false;
  std::condition_variable wake;

  // Marks the heartbeat finished and wakes its thread.
  void finish();
};

// Forwards to the page sink, ending the heartbeat first.
class HeartbeatSink final : public GenEventSink {
 public:
  HeartbeatSink(std::shared_ptr<GenEventSink> page, std::shared_ptr<HeartbeatState> state)
      : page_(std::move(page)), state_(std::move(state)) {}
  void send(GenEvent event) override;

 private:
  std::shared_ptr<GenEventSink> page_;
  std::shared_ptr<HeartbeatState> state_;
};

// The body of the heartbeat thread; returns when the state is marked done.
void heartbeat_thread(const std::shared_ptr<GenEventSink>& page, std::atomic<uint64_t>& activity,
                      const std::shared_ptr<HeartbeatState>& state, std::chrono::milliseconds period);

// Starts "local-ai-heartbeat" running heartbeat_thread.
Result<Thread> start_heartbeat(std::shared_ptr<GenEventSink> page, std::shared_ptr<HeartbeatState> state,
                               std::chrono::milliseconds period = kHeartbeatPeriod);

}  // namespace qm::local_ai
