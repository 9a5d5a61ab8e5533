#include "local_ai/engine/decode_threads.h"

#include <algorithm>
#include <utility>

namespace qm::local_ai {

DecodeThreads::DecodeThreads(int32_t configured)
    : configured_(std::max(configured, 1)), current_(configured_), best_ns_per_token_(static_cast<size_t>(configured_) + 1, 0.0) {}

void DecodeThreads::record(std::chrono::nanoseconds wall, std::chrono::nanoseconds cpu) {
  wall_ns_ += static_cast<double>(std::max<int64_t>(wall.count(), 0));
  cpu_ns_ += static_cast<double>(std::max<int64_t>(cpu.count(), 0));
  if (down_wait_ > 0) --down_wait_;
  if (up_wait_ > 0) --up_wait_;
  if (++tokens_ == kWindow) finish_window();
}

void DecodeThreads::start_generation() {
  // A try the last generation left unfinished is dropped: its window would mix two generations.
  if (fallback_ != 0) current_ = std::exchange(fallback_, 0);
  tokens_ = 0;
  wall_ns_ = 0;
  cpu_ns_ = 0;
  first_window_ = true;
}

void DecodeThreads::finish_window() {
  const double per_token = wall_ns_ / kWindow;
  const double on_core = wall_ns_ > 0 ? cpu_ns_ / (wall_ns_ * current_) : 1.0;
  tokens_ = 0;
  wall_ns_ = 0;
  cpu_ns_ = 0;
  const bool first = std::exchange(first_window_, false);
  double& best = best_ns_per_token_[static_cast<size_t>(current_)];
  // One slow window is often a single preempted time slice; a stall that lasts is seen twice running.
  const bool slow = best > 0 && per_token > kSlowdown * best;
  slow_windows_ = !slow ? 0 : slow_count_ == current_ ? slow_windows_ + 1 : 1;
  slow_count_ = current_;
  const bool stalled = slow_windows_ >= 2;
  if (per_token > 0 && (best == 0 || per_token < best)) best = per_token;

  if (fallback_ != 0) {
    // A try has ended: keep the count it tried only when it decoded faster.
    const bool went_down = current_ < fallback_;
    if (per_token >= fallback_ns_per_token_) {
      current_ = fallback_;
      if (went_down) {
        down_wait_ = kProbeEvery;
      } else {
        more_wait_ = std::min(more_wait_ * 2, kProbeMoreMost);
        up_wait_ = more_wait_;
      }
    } else if (went_down) {
      up_wait_ = more_wait_;
    } else {
      more_wait_ = kProbeMoreFirst;
    }
    fallback_ = 0;
    return;
  }
  const bool try_more = current_ < configured_ && (first || (up_wait_ == 0 && on_core >= kStarved));
  if (!try_more && current_ > 1 && (on_core < kStarved || stalled) && down_wait_ == 0) {
    fallback_ = current_;
    fallback_ns_per_token_ = per_token;
    current_ = std::max(1, current_ / 2);
  } else if (try_more) {
    fallback_ = current_;
    fallback_ns_per_token_ = per_token;
    current_ = std::min(configured_, current_ * 2);
  }
}

}  // namespace qm::local_ai
