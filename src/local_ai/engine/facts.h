// What a GGUF model costs before it is loaded (file size, layers, training context, key/value cache
// bytes per token) and the load plan built from it. The engine asks for both through
// EngineServices, so the hardware planner supplies them once it is registered; the readers here
// are the engine's own until then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace qm::local_ai {

struct ModelFacts {
  std::string architecture;
  uint64_t file_bytes = 0;
  uint64_t kv_bytes_per_token = 0;
  uint32_t n_layers = 0;
  uint32_t n_ctx_train = 0;
};

struct LoadPlan {
  std::optional<std::string> accelerator;
  uint32_t n_layers = 0;
  int32_t n_gpu_layers = 0;  // negative: every layer
  bool fully_offloaded = false;
  uint64_t vram_free_bytes = 0;
};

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
