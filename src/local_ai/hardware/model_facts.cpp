#include "local_ai/hardware/model_facts.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "local_ai/engine/saturating.h"
#include "local_ai/hardware/gguf_header.h"

namespace qm::local_ai::hardware {

namespace {

using gguf::GgufMetadata;
using gguf::GgufValue;

// A count value: UINT32 as is, INT32 when not negative; anything else (negative value, another
// type) counts as missing.
std::optional<uint64_t> count_of(const GgufValue& value) {
  if (const auto u = value.u32()) return *u;
  if (const auto i = value.i32(); i && *i >= 0) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

std::optional<uint64_t> count(const GgufMetadata& meta, const std::string& key) {
  const GgufValue* value = meta.find(key);
  if (value == nullptr) return std::nullopt;
  return count_of(*value);
}

// The elements of an array of UINT32 (as is) or INT32 (negative entries as 0), read again from the
// file the header came from: the header walk keeps no array contents.
std::optional<std::vector<uint64_t>> integer_array(int fd, const GgufValue& value) {
  if (value.count == 0 || (value.element_type != gguf::kGgufUint32 && value.element_type != gguf::kGgufInt32))
    return std::nullopt;
  // The walk found the elements inside the header, whose length is bounded.
  std::vector<char> bytes(static_cast<size_t>(value.count) * 4);
  if (!gguf::read_exact_at(fd, bytes.data(), bytes.size(), value.elements_at)) return std::nullopt;
  std::vector<uint64_t> out(static_cast<size_t>(value.count));
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + i * 4, 4);
    const auto signed_v = static_cast<int32_t>(v);
    out[i] = value.element_type == gguf::kGgufUint32 ? v : signed_v < 0 ? 0 : static_cast<uint64_t>(signed_v);
  }
  return out;
}

// The key/value head counts: one entry for a count key, one per layer for an integer array;
// missing for an empty array or any other type.
std::optional<std::vector<uint64_t>> kv_heads(const ModelHeader& header, const std::string& key) {
  const GgufValue* value = header.metadata.find(key);
  if (value == nullptr) return std::nullopt;
  if (value->type == gguf::kGgufArray) return integer_array(header.file.get(), *value);
  const auto one = count_of(*value);
  if (!one) return std::nullopt;
  return std::vector<uint64_t>{*one};
}

}  // namespace

std::optional<ModelFacts> read_model_facts(const std::filesystem::path& path) {
  const auto header = read_model_header(path);
  if (!header) return std::nullopt;
  const GgufMetadata& meta = header->metadata;
  ModelFacts f;
  f.file_bytes = header->file_bytes;
  if (const GgufValue* arch = meta.find("general.architecture"); arch && arch->string()) f.architecture = arch->text;
  const std::string arch = f.architecture + ".";

  // Counts come from UINT32 or non-negative INT32 values, so each fits 32 bits.
  f.n_layers = static_cast<uint32_t>(count(meta, arch + "block_count").value_or(0));
  f.n_ctx_train = static_cast<uint32_t>(count(meta, arch + "context_length").value_or(0));
  const auto embedding = count(meta, arch + "embedding_length");
  const auto heads = count(meta, arch + "attention.head_count");
  const auto kv_head_list = kv_heads(*header, arch + "attention.head_count_kv");
  const auto interval = count(meta, arch + "full_attention_interval");

  // A head's key (or value) width: given, or the embedding shared among the attention heads.
  const auto head_width = [&](const char* name) -> std::optional<uint64_t> {
    if (auto given = count(meta, arch + name)) return given;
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

}  // namespace qm::local_ai::hardware
