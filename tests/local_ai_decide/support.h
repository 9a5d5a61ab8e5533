// Fixtures of the decision tests: a tiny decision model (a tiny llama model whose vocabulary holds
// the five marker tokens) and pointer-head files written from a JSON header and float tensors, so
// every field can be broken on purpose.
#pragma once

#include <llama.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_ai/decide/decide.h"
#include "local_ai_engine/support.h"
#include "support/tiny_gguf.h"

namespace qm::local_ai::decide::test {

inline const std::vector<std::string> kMarkers = {"<|fim_prefix|>", "<|fim_middle|>", "<|box_start|>", "<|box_end|>",
                                                  "<|fim_suffix|>"};

// The tiny model of the engine tests with the markers (or the given special tokens) added.
inline qm::test::TinyGgufOptions decision_model_options(std::vector<std::string> specials = kMarkers) {
  qm::test::TinyGgufOptions o = local_ai::test::tiny_options();
  specials.push_back("<|im_start|>");
  o.special_tokens = std::move(specials);
  return o;
}

// A pointer head with seeded weights small enough that the options' probabilities stay apart.
struct HeadSpec {
  uint64_t hidden = 64;
  uint64_t head_dim = 8;
  std::string temperature = "1";
  uint32_t seed = 11;

  struct Tensors {
    std::vector<float> q_weight, k_weight, q_bias, k_bias;
  };
  Tensors tensors() const {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> w(-0.2f, 0.2f);
    std::uniform_real_distribution<float> b(-0.05f, 0.05f);
    Tensors t;
    for (auto* v : {&t.q_weight, &t.k_weight})
      for (uint64_t i = 0; i < head_dim * hidden; ++i) v->push_back(w(rng));
    for (auto* v : {&t.q_bias, &t.k_bias})
      for (uint64_t i = 0; i < head_dim; ++i) v->push_back(b(rng));
    return t;
  }
};

inline void append_floats(std::string& out, const std::vector<float>& values) {
  for (float v : values) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
}

// The header and data area of a well-formed head file: q.weight, k.weight, q.bias, k.bias back to back.
struct HeadParts {
  nlohmann::json header;
  std::string data;
};

inline HeadParts head_parts(const HeadSpec& spec) {
  const auto t = spec.tensors();
  HeadParts p;
  p.header["__metadata__"] = {{"format", "tavik-pointer-head/1"}, {"temperature", spec.temperature}};
  const auto add = [&](const char* name, const std::vector<float>& values, nlohmann::json shape) {
    const uint64_t begin = p.data.size();
    append_floats(p.data, values);
    p.header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", nlohmann::json::array({begin, uint64_t{p.data.size()}})}};
  };
  const nlohmann::json matrix = nlohmann::json::array({spec.head_dim, spec.hidden});
  const nlohmann::json vector = nlohmann::json::array({spec.head_dim});
  add("q.weight", t.q_weight, matrix);
  add("k.weight", t.k_weight, matrix);
  add("q.bias", t.q_bias, vector);
  add("k.bias", t.k_bias, vector);
  return p;
}

inline std::string head_bytes(const std::string& header_text, const std::string& data) {
  std::string out;
  const uint64_t n = header_text.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out + header_text + data;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_head(const std::filesystem::path& path, const HeadSpec& spec = {}) {
  const auto p = head_parts(spec);
  write_bytes(path, head_bytes(p.header.dump(), p.data));
}

// Plain-text tokens of `text` (no special-token parsing, no beginning-of-text token).
inline std::vector<int32_t> plain_tokens(const llama_model* model, const std::string& text) {
  if (text.empty()) return {};
  const llama_vocab* vocab = llama_model_get_vocab(model);
  std::vector<int32_t> out(text.size() + 8);
  const int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), out.data(),
                               static_cast<int32_t>(out.size()), false, false);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

inline int32_t special_token(const llama_model* model, const std::string& text) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  int32_t token = -1;
  const int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), &token, 1, false, true);
  return n == 1 ? token : -1;
}

}  // namespace qm::local_ai::decide::test
