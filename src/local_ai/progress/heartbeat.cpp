#include "local_ai/progress/heartbeat.h"

namespace qm::local_ai {

std::atomic<uint64_t>& activity_counter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

void HeartbeatState::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  wake.notify_all();
}

void HeartbeatSink::send(GenEvent event) {
  state_->finish();
  page_->send(std::move(event));
}

void heartbeat_thread(const std::shared_ptr<GenEventSink>& page, std::atomic<uint64_t>& activity,
                      const std::shared_ptr<HeartbeatState>& state, std::chrono::milliseconds period) {
  uint64_t last_seen = activity.load();
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->done) {
    state->wake.wait_for(lock, period, [&] { return state->done; });
    if (state->done) return;
    const uint64_t now = activity.load();
    if (now == last_seen) continue;
    last_seen = now;
    const GenStage which = state->engine_acquired.load() != 0 ? GenStage::loading : GenStage::queued;
    // Sent under the done lock: the generation's first own event (which takes that lock to end the
    // heartbeat) can then never be overtaken by a late heartbeat record.
    page->send(GenEvent{GenProgress{which, 0, 0}});
  }
}

Result<Thread> start_heartbeat(std::shared_ptr<GenEventSink> page, std::shared_ptr<HeartbeatState> state,
                               std::chrono::milliseconds period) {
  return spawn_thread({"local-ai-heartbeat", 0}, [page = std::move(page), state = std::move(state), period] {
    heartbeat_thread(page, activity_counter(), state, period);
  });
}

}  // namespace qm::local_ai
