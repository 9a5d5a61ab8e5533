// What a GGUF model costs before it is loaded (file size, layers, training context, key/value cache
// bytes per token: the ModelFacts record) and the load plan built from it. The engine asks for both through
// EngineServices, so the hardware planner supplies them once it is registered; the readers here
// are the engine's own until then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "local_ai/records/models.h"

namespace qm::local_ai {

struct SystemMemory {
  uint64_t total = 0;
  uint64_t available = 0;
  bool available_estimated = false;
};

SystemMemory read_system_memory();
std::optional<ModelFacts> read_gguf_model_facts(const std::filesystem::path& path);
// Fails "could not read GGUF header: <path>" without facts, or "not enough memory: ..." when the
// weights and cache exceed 80 % of the available memory and the limits are enforced.
Result<LoadPlan> plan_cpu_load(const std::filesystem::path& path, uint64_t cache_bytes, bool over_budget_allowed);

// The value of one string key of a GGUF file's header, read without loading the model.
std::optional<std::string> read_gguf_string(const std::filesystem::path& path, const char* key);

}  // namespace qm::local_ai
