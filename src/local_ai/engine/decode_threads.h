// The thread count of single-token decodes, chosen by measurement while a generation runs.
//
// A generated token is one small graph of a few hundred operations, each ending in a barrier where
// every decoding thread waits for the slowest. On a machine whose cores are all busy, one of our
// threads is often off its core, and each barrier then costs a scheduler wake-up instead of
// microseconds: eight threads on eight loaded cores can decode many times slower than one. A prompt
// decodes 512 tokens per graph, so its barriers cost little and it keeps every thread.
//
// Two signals start a try of half the threads. One is how much of the time our threads were on a
// core: the process's CPU time over the decodes' wall time times the thread count (spin-waiting
// counts as on a core, so an idle machine reads close to 1), below kStarved. The other is a window
// kSlowdown times slower than the best window seen at the same count, twice running: with only a
// few other busy threads on the machine, one of ours is off its core at most barriers and a token
// takes many times longer, while the others spin at those barriers, so the share still reads close
// to 1. Half the threads are tried for a window of tokens and kept only when they decode faster
// (halving again while a signal holds); after a failed try the next waits kProbeEvery tokens. A
// lower count whose threads are on their cores tries twice as many after kProbeMoreFirst tokens,
// kept likewise only when faster; each failed try doubles the wait for the next, up to
// kProbeMoreMost tokens, and one that succeeds resets it. A load that came in a burst then gives
// its threads back within a short generation, while one that stays costs a window at the larger
// count ever more rarely. On an idle machine nothing is ever tried. The count found is kept with
// the context for the next generation, whose first window then tries twice as many whatever the
// on-core share: a load that has eased since, or one that fooled the share, must not keep a short
// generation below the configured count for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace qm::local_ai {

class DecodeThreads {
 public:
  static constexpr uint32_t kWindow = 4;        // tokens per measurement
  static constexpr double kStarved = 0.6;       // on-core share that makes fewer threads worth a try
  // Time per token over the best seen at the same count that makes fewer threads worth a try: well
  // above what a longer context adds to a token, far below what a stalled barrier costs.
  static constexpr double kSlowdown = 2.0;
  static constexpr uint32_t kProbeEvery = 128;      // tokens after a failed try of fewer threads before the next
  static constexpr uint32_t kProbeMoreFirst = 32;   // tokens at a lowered count before it tries more threads
  static constexpr uint32_t kProbeMoreMost = 512;   // the longest wait between tries of more threads

  explicit DecodeThreads(int32_t configured);

  int32_t configured() const { return configured_; }
  // The thread count for the next single-token decode.
  int32_t threads() const { return current_; }
  // One decode's wall time and the process CPU time it took (all threads).
  void record(std::chrono::nanoseconds wall, std::chrono::nanoseconds cpu);
  // A new generation starts with the count kept from the last one.
  void start_generation();

 private:
  void finish_window();

  int32_t configured_;
  int32_t current_;
  // The fastest window's time per token at each count (index), 0 until one is measured.
  std::vector<double> best_ns_per_token_;
  // While trying another count: the one to go back to and its time per token.
  int32_t fallback_ = 0;
  double fallback_ns_per_token_ = 0;
  uint32_t tokens_ = 0;
  double wall_ns_ = 0;
  double cpu_ns_ = 0;
  // Tokens still to decode before the next try of fewer or of more threads.
  uint32_t down_wait_ = 0;
  uint32_t up_wait_ = 0;
  // Slow windows running at the count slow_count_.
  uint32_t slow_windows_ = 0;
  int32_t slow_count_ = 0;
  // The wait at a lowered count before the next try of more threads.
  uint32_t more_wait_ = kProbeMoreFirst;
  // The next window is a generation's first.
  bool first_window_ = true;
};

}  // namespace qm::local_ai
