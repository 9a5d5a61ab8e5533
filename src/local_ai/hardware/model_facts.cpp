#include "local_ai/hardware/model_facts.h"

#include <gguf.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "local_ai/engine/saturating.h"
#include "local_ai/hardware/gguf_header.h"

namespace qm::local_ai::hardware {

namespace {

// A count key: UINT32 as is, INT32 when not negative; anything else (missing key, negative
// value, another type) counts as missing.
std::optional<uint64_t> count_of(const gguf_context* ctx, int64_t id) {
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

std::optional<uint64_t> count(const gguf_context* ctx, const std::string& key) {
  const int64_t id = gguf_find_key(ctx, key.c_str());
  if (id < 0) return std::nullopt;
  return count_of(ctx, id);
}

// The key/value head counts: one entry for a count key, one per layer for an array of UINT32 (as
// is) or INT32 (negative entries as 0); missing for an empty array or any other type.
std::optional<std::vector<uint64_t>> kv_heads(const gguf_context* ctx, const std::string& key) {
  const int64_t id = gguf_find_key(ctx, key.c_str());
  if (id < 0) return std::nullopt;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) {
    const auto one = count_of(ctx, id);
    if (!one) return std::nullopt;
    return std::vector<uint64_t>{*one};
  }
  const size_t n = gguf_get_arr_n(ctx, id);
  const gguf_type type = gguf_get_arr_type(ctx, id);
  if (n == 0 || (type != GGUF_TYPE_UINT32 && type != GGUF_TYPE_INT32)) return std::nullopt;
  const void* data = gguf_get_arr_data(ctx, id);
  std::vector<uint64_t> heads(n);
  for (size_t i = 0; i < n; ++i) {
    if (type == GGUF_TYPE_UINT32) {
      heads[i] = static_cast<const uint32_t*>(data)[i];
    } else {
      const int32_t v = static_cast<const int32_t*>(data)[i];
      heads[i] = v < 0 ? 0 : static_cast<uint64_t>(v);
    }
  }
  return heads;
}

}  // namespace

ModelFacts model_facts_of(const gguf_context* ctx, uint64_t file_bytes) {
  ModelFacts f;
  f.file_bytes = file_bytes;
  if (const int64_t id = gguf_find_key(ctx, "general.architecture");
      id >= 0 && gguf_get_kv_type(ctx, id) == GGUF_TYPE_STRING)
    f.architecture = gguf_get_val_str(ctx, id);
  const std::string arch = f.architecture + ".";

  // Counts come from UINT32 or non-negative INT32 values, so each fits 32 bits.
  f.n_layers = static_cast<uint32_t>(count(ctx, arch + "block_count").value_or(0));
  f.n_ctx_train = static_cast<uint32_t>(count(ctx, arch + "context_length").value_or(0));
  const auto embedding = count(ctx, arch + "embedding_length");
  const auto heads = count(ctx, arch + "attention.head_count");
  const auto kv_head_list = kv_heads(ctx, arch + "attention.head_count_kv");
  const auto interval = count(ctx, arch + "full_attention_interval");

  // A head's key (or value) width: given, or the embedding shared among the attention heads.
  const auto head_width = [&](const char* name) -> std::optional<uint64_t> {
    if (auto given = count(ctx, arch + name)) return given;
    if (embedding && heads) return *embedding / std::max<uint64_t>(*heads, 1);
    return std::nullopt;
  };
  const auto key_length = head_width("attention.key_length");
  const auto value_length = head_width("attention.value_length");

  if (f.n_layers == 0 || !key_length || !value_length || !kv_head_list) return f;
  uint64_t total_heads = 0;
  if (kv_head_list->size() >= f.n_layers) {
    for (const uint64_t h : *kv_head_list) total_heads = sat_add(total_heads, h);
  } else {
    // Only every I-th layer keeps a full cache when the model says so.
    const uint64_t layers = interval && *interval >= 2 ? f.n_layers / *interval : f.n_layers;
    total_heads = sat_mul(kv_head_list->front(), layers);
  }
  // Two bytes per cached value, keys and values.
  f.kv_bytes_per_token = sat_mul(total_heads, sat_add(sat_mul(2, *key_length), sat_mul(2, *value_length)));
  return f;
}

std::optional<ModelFacts> read_model_facts(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  const GgufContext ctx = open_gguf_metadata(path);
  if (!ctx) return std::nullopt;
  return model_facts_of(ctx.get(), size);
}

}  // namespace qm::local_ai::hardware
