// LocalAiState: the text-generation state registered once at start-up. It holds the one text
// engine behind the engine lock, the busy flag, the cancel registry of running generations, the
// download registry and the generation-id counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/guarded.h"
#include "local_ai/engine/engine.h"
#include "local_ai/progress/heartbeat.h"

namespace qm::local_ai {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct LocalAiState {
  LocalAiState() = default;
  LocalAiState(const LocalAiState&) = delete;
  LocalAiState& operator=(const LocalAiState&) = delete;

  SharedEngine engine = make_shared_engine();
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  // Generation id -> its cancel flag, from the command until the generation thread ends.
  std::shared_ptr<Guarded<std::map<uint32_t, CancelFlag>>> cancel_registry =
      std::make_shared<Guarded<std::map<uint32_t, CancelFlag>>>("cancel registry");
  // Download key (the destination path text) -> its cancel flag; shared by downloads and imports.
  Guarded<std::map<std::string, CancelFlag>> download_registry{"download registry"};
  // Each generation takes the current value and adds one (wrapping).
  std::atomic<uint32_t> next_generation_id{1};
  // The heartbeat's period; shorter only in tests.
  std::chrono::milliseconds heartbeat_period = kHeartbeatPeriod;
};

}  // namespace qm::local_ai
