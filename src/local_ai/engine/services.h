// What the text engine uses of its neighbours: the memory planner (model facts, load plan) and the
// "text" slot of the process-wide model residency registry. By default they are the hardware
// planner's facts reader and load plan and the process-wide residency registry; the pool
// coordinator child and tests install others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "core/result.h"
#include "local_ai/records/models.h"

namespace qm::local_ai {

struct EngineServices {
  std::function<std::optional<ModelFacts>(const std::filesystem::path&)> read_model_facts;
  std::function<Result<LoadPlan>(const std::filesystem::path&, uint64_t cache_bytes)> plan_load;

  // The "text" slot: admit a model of `bytes` (evicting others through their unloaders), and the
  // bookkeeping calls made while it is resident. `unloader` answers true when the model is gone.
  std::function<Status(uint64_t bytes, std::function<bool()> unloader)> residency_acquire_text;
  std::function<void()> residency_forget_text;
  std::function<void()> residency_touch_text;
  std::function<void(uint64_t bytes)> residency_set_text_bytes;
  // Registers how the slot can release the generation context kept beside the model: the bytes
  // freed, or nothing when the engine is busy.
  std::function<void(std::function<std::optional<uint64_t>()> releaser)> residency_set_text_releaser;
  // The memory budget of all resident models and the bytes held by every slot except "text".
  std::function<uint64_t()> memory_budget;
  std::function<uint64_t()> resident_bytes_except_text;
};

// The process-wide providers. Install them before the first generation starts; tests swap them
// between cases with ScopedEngineServices.
EngineServices& engine_services();
EngineServices default_engine_services();

class ScopedEngineServices {
 public:
  explicit ScopedEngineServices(EngineServices replacement)
      : saved_(std::exchange(engine_services(), std::move(replacement))) {}
  ~ScopedEngineServices() { engine_services() = std::move(saved_); }
  ScopedEngineServices(const ScopedEngineServices&) = delete;
  ScopedEngineServices& operator=(const ScopedEngineServices&) = delete;

 private:
  EngineServices saved_;
};

}  // namespace qm::local_ai
