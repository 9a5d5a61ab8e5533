#include "local_ai/engine/facts.h"

#include <fmt/format.h>
#include <gguf.h>

#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "local_ai/engine/saturating.h"

namespace qm::local_ai {

namespace {

struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

GgufPtr open_gguf(const std::filesystem::path& path) {
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  return GgufPtr(gguf_init_from_file(path.c_str(), params));
}

// UINT32 as is; INT32 when not negative; anything else counts as missing.
std::optional<uint64_t> read_count(const gguf_context* ctx, const std::string& key) {
  const int64_t id = gguf_find_key(ctx, key.c_str());
  if (id < 0) return std::nullopt;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_UINT32: return gguf_get_val_u32(ctx, id);
    case GGUF_TYPE_INT32: {
      const int32_t v = gguf_get_val_i32(ctx, id);
      if (v < 0) return std::nullopt;
      return static_cast<uint64_t>(v);
    }
    default: return std::nullopt;
  }
}

std::optional<std::vector<uint64_t>> read_kv_heads(const gguf_context* ctx, const std::string& key) {
  const int64_t id = gguf_find_key(ctx, key.c_str());
  if (id < 0) return std::nullopt;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) {
    auto one = read_count(ctx, key);
    if (!one) return std::nullopt;
    return std::vector<uint64_t>{*one};
  }
  const size_t n = gguf_get_arr_n(ctx, id);
  if (n == 0) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(n);
  const gguf_type type = gguf_get_arr_type(ctx, id);
  const void* data = gguf_get_arr_data(ctx, id);
  if (type == GGUF_TYPE_UINT32) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<const uint32_t*>(data)[i]);
  } else if (type == GGUF_TYPE_INT32) {
    for (size_t i = 0; i < n; ++i) {
      const int32_t v = static_cast<const int32_t*>(data)[i];
      out.push_back(v < 0 ? 0 : static_cast<uint64_t>(v));
    }
  } else {
    return std::nullopt;
  }
  return out;
}



}  // namespace

SystemMemory read_system_memory() {
  SystemMemory m;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    uint64_t kib = 0;
    fields >> name >> kib;
    if (name == "MemTotal:") m.total = kib * 1024;
    if (name == "MemAvailable:") m.available = kib * 1024;
  }
  if (m.available == 0) {
    m.available = m.total;
    m.available_estimated = true;
  }
  return m;
}

std::optional<ModelFacts> read_gguf_model_facts(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  auto ctx = open_gguf(path);
  if (!ctx) return std::nullopt;
  ModelFacts f;
  f.file_bytes = size;
  if (const int64_t id = gguf_find_key(ctx.get(), "general.architecture");
      id >= 0 && gguf_get_kv_type(ctx.get(), id) == GGUF_TYPE_STRING)
    f.architecture = gguf_get_val_str(ctx.get(), id);
  const std::string arch = f.architecture + ".";
  const auto n_layers = read_count(ctx.get(), arch + "block_count").value_or(0);
  f.n_layers = static_cast<uint32_t>(std::min<uint64_t>(n_layers, std::numeric_limits<uint32_t>::max()));
  const auto embd = read_count(ctx.get(), arch + "embedding_length");
  const auto heads = read_count(ctx.get(), arch + "attention.head_count");
  const auto kv_heads = read_kv_heads(ctx.get(), arch + "attention.head_count_kv");
  auto key_len = read_count(ctx.get(), arch + "attention.key_length");
  auto value_len = read_count(ctx.get(), arch + "attention.value_length");
  const auto interval = read_count(ctx.get(), arch + "full_attention_interval");
  f.n_ctx_train = static_cast<uint32_t>(
      std::min<uint64_t>(read_count(ctx.get(), arch + "context_length").value_or(0), std::numeric_limits<uint32_t>::max()));

  const auto per_head = [&](std::optional<uint64_t> given) -> std::optional<uint64_t> {
    if (given) return given;
    if (embd && heads) return *embd / std::max<uint64_t>(*heads, 1);
    return std::nullopt;
  };
  key_len = per_head(key_len);
  value_len = per_head(value_len);
  if (f.n_layers > 0 && key_len && value_len && kv_heads) {
    uint64_t total_heads = 0;
    if (kv_heads->size() >= f.n_layers) {
      for (uint64_t h : *kv_heads) total_heads = sat_add(total_heads, h);
    } else {
      const uint64_t layers = interval && *interval >= 2 ? f.n_layers / *interval : f.n_layers;
      total_heads = sat_mul(kv_heads->front(), layers);
    }
    f.kv_bytes_per_token = sat_mul(total_heads, sat_add(sat_mul(2, *key_len), sat_mul(2, *value_len)));
  }
  return f;
}

Result<LoadPlan> plan_cpu_load(const std::filesystem::path& path, uint64_t cache_bytes, bool over_budget_allowed) {
  auto facts = read_gguf_model_facts(path);
  if (!facts) return fail("could not read GGUF header: " + path.string());
  const uint64_t need = sat_add(facts->file_bytes, cache_bytes);
  const SystemMemory mem = read_system_memory();
  const auto allowance = static_cast<uint64_t>(static_cast<double>(mem.available) * 0.8);
  if (need > allowance && !over_budget_allowed) {
    return fail(fmt::format(
        "not enough memory: this model needs about {:.1f} GB but only {:.1f} GB is available. Try a smaller "
        "model or quantization.",
        static_cast<double>(need) / 1e9, static_cast<double>(mem.available) / 1e9));
  }
  LoadPlan plan;
  plan.n_layers = facts->n_layers;
  return plan;
}

std::optional<std::string> read_gguf_string(const std::filesystem::path& path, const char* key) {
  auto ctx = open_gguf(path);
  if (!ctx) return std::nullopt;
  const int64_t id = gguf_find_key(ctx.get(), key);
  if (id < 0 || gguf_get_kv_type(ctx.get(), id) != GGUF_TYPE_STRING) return std::nullopt;
  return std::string(gguf_get_val_str(ctx.get(), id));
}

}  // namespace qm::local_ai
