// Media helper jobs: the running job and its process.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/guarded.h"

namespace qm::local_media {

// Which jobs ran, run and were stopped before they ran. Job ids are the page's; compared exactly.
struct JobBook {
  static constexpr size_t kRingSize = 64;
  // The job that holds the media engine lock now (none also when it came without an id).
  std::optional<std::string> current;
  // Cancelled before their job began, oldest first.
  std::deque<std::string> cancelled;
  // Jobs that have ended, oldest first.
  std::deque<std::string> finished;
};

// Registered once at start-up.
struct LocalMediaState {
  // Helper jobs of every kind run one at a time; a job holds this from its start to its end.
  Guarded<std::monostate> engine{"media engine"};
  // A plain mutex: its holders only move short texts around, and a cancel must always get through.
  std::mutex book_lock;
  JobBook book;
  // The running helper's process id, 0 when none; the process runner writes it.
  std::atomic<uint32_t> pid{0};
  // Asks the running job to stop; the process runner and the jobs read it.
  std::atomic<bool> cancel{false};
};

}  // namespace qm::local_media
