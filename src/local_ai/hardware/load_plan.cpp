/*
 * Compares file size plus cache with a share of the available memory and turns the outcome into a
 * plan or a refusal. plan_load gathers the model facts and a fresh memory report, then leaves the
 * decision to plan_for, which does no reading of its own. Sums and products saturate, so an absurd
 * size counts as too large rather than wrapping to a small one.
 */
#include "local_ai/hardware/load_plan.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "local_ai/engine/saturating.h"
#include "local_ai/hardware/model_facts.h"

namespace qm::local_ai::hardware {

namespace {

// A share of a byte count, computed in floating point and truncated (saturating at both ends).
uint64_t share_of(uint64_t bytes, double share) {
  const double value = static_cast<double>(bytes) * share;
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(value > 0.0)) return 0;
  // The bound is 2^64, the first double too large for uint64_t; converting it or anything above
  // would be undefined behaviour.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

double gigabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1e9; }

}  // namespace

Result<LoadPlan> plan_for(const ModelFacts& facts, uint64_t cache_bytes, const SystemMemory& memory,
                          bool over_budget_allowed) {
  const uint64_t need = sat_add(facts.file_bytes, cache_bytes);
  const uint64_t allowance = share_of(memory.available, kMemoryAllowance);
  // The figure shown is the usable share the need was compared with, not all available memory.
  if (need > allowance && !over_budget_allowed) {
    return fail(fmt::format(
        "not enough memory: this model needs about {:.1f} GB but only {:.1f} GB is available. Try a smaller "
        "model or quantization.",
        gigabytes(need), gigabytes(allowance)));
  }
  LoadPlan plan;
  plan.n_layers = facts.n_layers;
  return plan;
}

Result<LoadPlan> plan_load(const std::filesystem::path& path, uint64_t cache_bytes, bool over_budget_allowed) {
  const std::optional<ModelFacts> facts = read_model_facts(path);
  if (!facts) return fail("could not read GGUF header: " + path.string());
  return plan_for(*facts, cache_bytes, system_memory(), over_budget_allowed);
}

uint64_t model_info_cache_bytes(const ModelFacts& facts) {
  // An absent training context is 0 and is raised to 512. With unknown key/value sizes and 32
  // layers that gives 512 * 16,384 * 32 = 268,435,456 bytes.
  const uint64_t tokens = std::max(std::min(facts.n_ctx_train, kInfoContextMax), kInfoContextMin);
  if (facts.kv_bytes_per_token != 0) return sat_mul(facts.kv_bytes_per_token, tokens);
  return sat_mul(sat_mul(tokens, kFallbackCacheBytesPerLayer), facts.n_layers);
}

}  // namespace qm::local_ai::hardware
