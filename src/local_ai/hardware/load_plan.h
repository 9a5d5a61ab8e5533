// The load plan: whether a model fits the memory this machine has available, and where its layers
// go. This build places every layer on the CPU.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.h"
#include "local_ai/hardware/system_memory.h"
#include "local_ai/records/models.h"

namespace qm::local_ai::hardware {

// A plan admits weights and cache up to this share of the available memory.
inline constexpr double kMemoryAllowance = 0.8;
// Cache bytes per token and layer when the header does not tell the key/value sizes.
inline constexpr uint64_t kFallbackCacheBytesPerLayer = 16'384;
// The context the model-info reply sizes the cache for: the training context within these bounds.
inline constexpr uint32_t kInfoContextMin = 512;
inline constexpr uint32_t kInfoContextMax = 8192;

// The plan for a model of these facts with `cache_bytes` of key/value cache; fails with
// "not enough memory: this model needs about <need> GB but only <allowance> GB is available. Try a
// smaller model or quantization." when weights and cache exceed the allowance (the usable share of
// available memory, which is also the figure shown) and the memory limits are enforced
// (`over_budget_allowed` false).
Result<LoadPlan> plan_for(const ModelFacts& facts, uint64_t cache_bytes, const SystemMemory& memory,
                          bool over_budget_allowed);

// Reads the facts and the memory report now and plans; fails "could not read GGUF header: <path>"
// without facts.
Result<LoadPlan> plan_load(const std::filesystem::path& path, uint64_t cache_bytes, bool over_budget_allowed);

// The cache the model-info reply plans with: the training context limited to 8192 and raised to
// 512, times the cache bytes per token (or 16,384 per layer and token when those are unknown).
uint64_t model_info_cache_bytes(const ModelFacts& facts);

}  // namespace qm::local_ai::hardware
