// GGUF files for the model-facts tests and benchmark: honest ones written key by key through ggml's
// gguf API (tensor data left as a sparse hole, so a file of gigabytes costs nothing), and lying ones
// written byte by byte.
#pragma once

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::test {

class GgufBuilder {
 public:
  GgufBuilder() : ctx_(gguf_init_empty()) {
    ggml_init_params params{};
    params.mem_size = 8 * 1024 * 1024;
    params.no_alloc = true;
    tensors_ = ggml_init(params);
  }
  ~GgufBuilder() {
    gguf_free(ctx_);
    ggml_free(tensors_);
  }
  GgufBuilder(const GgufBuilder&) = delete;
  GgufBuilder& operator=(const GgufBuilder&) = delete;

  GgufBuilder& str(const std::string& key, const std::string& value) {
    gguf_set_val_str(ctx_, key.c_str(), value.c_str());
    return *this;
  }
  GgufBuilder& u32(const std::string& key, uint32_t value) {
    gguf_set_val_u32(ctx_, key.c_str(), value);
    return *this;
  }
  GgufBuilder& i32(const std::string& key, int32_t value) {
    gguf_set_val_i32(ctx_, key.c_str(), value);
    return *this;
  }
  GgufBuilder& u64(const std::string& key, uint64_t value) {
    gguf_set_val_u64(ctx_, key.c_str(), value);
    return *this;
  }
  GgufBuilder& f32(const std::string& key, float value) {
    gguf_set_val_f32(ctx_, key.c_str(), value);
    return *this;
  }
  template <typename T>
  GgufBuilder& array(const std::string& key, gguf_type type, const std::vector<T>& values) {
    gguf_set_arr_data(ctx_, key.c_str(), type, values.data(), values.size());
    return *this;
  }
  GgufBuilder& strings(const std::string& key, const std::vector<std::string>& values) {
    std::vector<const char*> ptrs;
    ptrs.reserve(values.size());
    for (const auto& v : values) ptrs.push_back(v.c_str());
    gguf_set_arr_str(ctx_, key.c_str(), ptrs.data(), ptrs.size());
    return *this;
  }
  // A tensor description; its data is a hole in the written file.
  GgufBuilder& tensor(const std::string& name, const std::vector<int64_t>& shape, ggml_type type = GGML_TYPE_F32) {
    ggml_tensor* t = ggml_new_tensor(tensors_, type, static_cast<int>(shape.size()), shape.data());
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(ctx_, t);
    return *this;
  }

  // The header, then the data section extended as a hole. Answers the file's size.
  uint64_t write(const std::filesystem::path& path) const {
    if (!gguf_write_to_file(ctx_, path.c_str(), /*only_meta=*/true)) throw std::runtime_error("gguf write failed");
    uint64_t data_end = 0;
    const size_t alignment = gguf_get_alignment(ctx_);
    for (int64_t i = 0; i < gguf_get_n_tensors(ctx_); ++i) {
      const uint64_t end = gguf_get_tensor_offset(ctx_, i) + GGML_PAD(gguf_get_tensor_size(ctx_, i), alignment);
      if (end > data_end) data_end = end;
    }
    const uint64_t size = gguf_get_meta_size(ctx_) + data_end;
    std::filesystem::resize_file(path, size);
    return size;
  }

 private:
  gguf_context* ctx_;
  ggml_context* tensors_;
};

// A llama-shaped model header: the architecture's counts, a vocabulary of `vocab` tokens with scores,
// types and merges, and the tensor descriptions of `layers` layers of width `embd` in Q8_0.
struct LlamaShape {
  uint32_t layers = 32;
  uint32_t embd = 4096;
  uint32_t heads = 32;
  uint32_t kv_heads = 8;
  uint32_t ff = 14336;
  uint32_t ctx = 8192;
  uint32_t vocab = 1000;
};

inline void add_llama_header(GgufBuilder& b, const LlamaShape& s) {
  b.str("general.architecture", "llama")
      .str("general.name", "facts-fixture")
      .u32("llama.block_count", s.layers)
      .u32("llama.context_length", s.ctx)
      .u32("llama.embedding_length", s.embd)
      .u32("llama.feed_forward_length", s.ff)
      .u32("llama.attention.head_count", s.heads)
      .u32("llama.attention.head_count_kv", s.kv_heads)
      .f32("llama.rope.freq_base", 500000.0f)
      .str("tokenizer.ggml.model", "gpt2");
  std::vector<std::string> tokens, merges;
  std::vector<float> scores;
  std::vector<int32_t> types;
  for (uint32_t i = 0; i < s.vocab; ++i) {
    tokens.push_back("\u0120token" + std::to_string(i));
    scores.push_back(-static_cast<float>(i));
    types.push_back(1);
    merges.push_back("\u0120t oken" + std::to_string(i));
  }
  b.strings("tokenizer.ggml.tokens", tokens)
      .array("tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores)
      .array("tokenizer.ggml.token_type", GGUF_TYPE_INT32, types)
      .strings("tokenizer.ggml.merges", merges);
  const int64_t e = s.embd, f = s.ff, kv = int64_t{s.embd} / s.heads * s.kv_heads;
  b.tensor("token_embd.weight", {e, s.vocab}, GGML_TYPE_Q8_0);
  for (uint32_t l = 0; l < s.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    b.tensor(p + "attn_norm.weight", {e})
        .tensor(p + "attn_q.weight", {e, e}, GGML_TYPE_Q8_0)
        .tensor(p + "attn_k.weight", {e, kv}, GGML_TYPE_Q8_0)
        .tensor(p + "attn_v.weight", {e, kv}, GGML_TYPE_Q8_0)
        .tensor(p + "attn_output.weight", {e, e}, GGML_TYPE_Q8_0)
        .tensor(p + "ffn_norm.weight", {e})
        .tensor(p + "ffn_gate.weight", {e, f}, GGML_TYPE_Q8_0)
        .tensor(p + "ffn_up.weight", {e, f}, GGML_TYPE_Q8_0)
        .tensor(p + "ffn_down.weight", {f, e}, GGML_TYPE_Q8_0);
  }
  b.tensor("output_norm.weight", {e}).tensor("output.weight", {e, s.vocab}, GGML_TYPE_Q8_0);
}

// Bytes of a GGUF file laid down one field at a time, lies included.
class RawGguf {
 public:
  RawGguf& bytes(const std::string& b) {
    data_ += b;
    return *this;
  }
  RawGguf& u32(uint32_t v) { return pod(v); }
  RawGguf& u64(uint64_t v) { return pod(v); }
  RawGguf& f32(float v) { return pod(v); }
  RawGguf& str(const std::string& s) {
    u64(s.size());
    return bytes(s);
  }
  // Magic, version 3, and the two counts.
  RawGguf& head(uint64_t n_tensors, uint64_t n_kv) { return bytes("GGUF").u32(3).u64(n_tensors).u64(n_kv); }
  // One key with a UINT32 value.
  RawGguf& kv_u32(const std::string& key, uint32_t v) { return str(key).u32(GGUF_TYPE_UINT32).u32(v); }
  RawGguf& kv_str(const std::string& key, const std::string& v) { return str(key).u32(GGUF_TYPE_STRING).str(v); }
  // A tensor description of one dimension.
  RawGguf& tensor_1d(const std::string& name, uint64_t n, uint32_t type, uint64_t offset) {
    return str(name).u32(1).u64(n).u32(type).u64(offset);
  }

  const std::string& data() const { return data_; }
  size_t size() const { return data_.size(); }

  // Writes the bytes; with `total` larger than they are, the file is extended to it as a hole.
  void write(const std::filesystem::path& path, uint64_t total = 0) const {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(data_.data(), static_cast<std::streamsize>(data_.size()));
      if (!out) throw std::runtime_error("raw gguf write failed");
    }
    if (total > data_.size()) std::filesystem::resize_file(path, total);
  }

 private:
  template <typename T>
  RawGguf& pod(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    data_.append(b, sizeof(T));
    return *this;
  }
  std::string data_;
};

}  // namespace qm::test
