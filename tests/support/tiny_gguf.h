// Builds small llama-architecture GGUF models for tests and benchmarks: seeded random weights, a
// small SentencePiece-style vocabulary with byte fallback, optional special tokens, chat template
// and extra metadata keys. The file is written through ggml's gguf API, so llama.cpp loads it like
// any published model. Tensor data is streamed, so large benchmark models need no large buffers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

enum class TinyWeightType { f32, f16, q8_0 };

struct TinyGgufOptions {
  uint32_t seed = 42;
  uint32_t n_layer = 2;
  uint32_t n_embd = 64;
  uint32_t n_head = 4;
  uint32_t n_head_kv = 4;
  uint32_t n_ff = 128;
  uint32_t n_ctx_train = 2048;
  TinyWeightType weights = TinyWeightType::f32;
  std::string name = "tiny-test-model";
  // Control tokens added after the built-in <unk>, <s>, </s> (e.g. "<|im_start|>", "<|im_end|>").
  std::vector<std::string> special_tokens;
  // Whole-word pieces added to the vocabulary ("hello" becomes the piece "\u2581hello").
  std::vector<std::string> words;
  std::optional<std::string> chat_template;
  // When set, the id of this token (a special token's text) is written as the end-of-text token.
  std::optional<std::string> eos_token;
  std::map<std::string, std::string> extra_strings;
  std::map<std::string, uint32_t> extra_u32;
  // Pads the vocabulary with generated pieces up to this size (benchmark models).
  uint32_t min_vocab = 0;
};

struct TinyGgufInfo {
  std::filesystem::path path;
  uint32_t n_vocab = 0;
  uint64_t n_params = 0;
  uint64_t file_size = 0;
  std::map<std::string, int32_t> token_ids;  // text of every piece -> id
};

// Writes the model; throws std::runtime_error when the file cannot be written.
TinyGgufInfo write_tiny_gguf(const std::filesystem::path& path, const TinyGgufOptions& options = {});

// Damages a written GGUF file in place: the first value of tensor `name` (or of the first 32-bit
// float tensor when `name` is empty) becomes `value`. Gives the damaged tensor's name; throws
// std::runtime_error when there is no such 32-bit float tensor.
std::string poison_gguf_tensor(const std::filesystem::path& path, const std::string& name, float value);

}  // namespace qm::test
