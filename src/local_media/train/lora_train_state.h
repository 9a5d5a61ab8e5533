// LoRA training: the training process.
#pragma once

#include <atomic>
#include <cstdint>

namespace qm::local_media::train {

// Registered once at start-up. This build starts no training helper, so `pid` stays 0; the cancel
// command and the exit clean-up still go through it, so a helper added later is stopped by both.
struct LoraTrainState {
  // The running training helper's process id, 0 when none; read without a lock at exit.
  std::atomic<uint32_t> pid{0};
  // Asks a running training to stop.
  std::atomic<bool> cancel{false};
};

}  // namespace qm::local_media::train
