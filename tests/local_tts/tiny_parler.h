// A tiny speech model made by the tests: a config.json with small sizes, a small T5-style Unigram
// tokenizer.json, and random weights under the published checkpoint's tensor names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qm::local_tts::test {

// How the tiny model ends its codebooks.
enum class Ending {
  random,       // random weights decide
  never,        // the end token's logit is far below the rest: generation runs to its step limit
  immediately,  // the end token's logit is far above the rest: every codebook ends at once
};

struct TinyOptions {
  uint64_t seed = 1;
  Ending ending = Ending::random;
  // Store the codec's kernels as weight_g/weight_v pairs (true) or as parametrizations (false).
  bool weight_g_v = true;
  uint32_t sampling_rate = 16000;
  // The codec's two upsampling strides (their product is the samples per frame).
  int strides[2] = {2, 3};
};

// Codebooks, their size, and the codec's samples per frame of the tiny model.
inline constexpr uint32_t kTinyCodebooks = 2;
inline constexpr uint32_t kTinyCodebookSize = 8;
inline constexpr uint32_t kTinyHop = 6;

std::string tiny_config_json(const TinyOptions& options = {});
std::string tiny_tokenizer_json();
void write_tiny_weights(const std::filesystem::path& file, const TinyOptions& options = {});
// All three files into `folder` (created).
void write_tiny_parler(const std::filesystem::path& folder, const TinyOptions& options = {});

}  // namespace qm::local_tts::test
