// The Whisper network on ggml, on the CPU: weight matrices in the 16-bit form they are stored in (or
// 32-bit), the audio keys and values in 16-bit, activations, norms and the decoder's key/value cache in
// 32-bit; self-attention in one fused kernel. An encoder (two convolutions, sinusoidal positions from the checkpoint, pre-norm
// transformer layers) and a decoder (learned positions, causal self-attention with a key/value cache,
// cross-attention over the audio features whose keys and values are computed once per transcription).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::safetensors {
class File;
}

namespace qm::local_stt {

// The fields of a Whisper "config.json" the network needs.
struct WhisperConfig {
  int64_t d_model = 0;
  int64_t encoder_layers = 0;
  int64_t encoder_attention_heads = 0;
  int64_t encoder_ffn_dim = 0;
  int64_t decoder_layers = 0;
  int64_t decoder_attention_heads = 0;
  int64_t decoder_ffn_dim = 0;
  int64_t num_mel_bins = 0;
  int64_t vocab_size = 0;
  int64_t max_source_positions = 0;
  int64_t max_target_positions = 0;
};

Result<WhisperConfig> parse_whisper_config(std::string_view json_text);

// The bytes the loaded model holds for the weights of `weights`: the weight matrices as stored when
// that is 16-bit, every other tensor widened to 32-bit floats.
uint64_t whisper_weight_bytes(const safetensors::File& weights);

// The memory a model of this configuration holds once it has transcribed: `weight_bytes` of weights
// (whisper_weight_bytes), the audio keys and values and the decoder cache of every decoder layer, the
// encoder's working tensors (the largest graph) and those of the decoder step kept between steps.
uint64_t whisper_memory_estimate(const WhisperConfig& config, uint64_t weight_bytes);

class WhisperModel;
// Owns a model. The deleter travels with the pointer, so code that only holds or drops an engine
// (the managed state) needs none of this module at link time.
using WhisperHandle = std::unique_ptr<WhisperModel, void (*)(WhisperModel*)>;

class WhisperModel {
 public:
  // Copies the weights (any float dtype; weight matrices stay 16-bit when stored so, the rest becomes
  // 32-bit) into the model's own buffer; every tensor's presence and shape is
  // checked against the configuration first, so a mismatched checkpoint is refused here and never
  // reaches the tensor library's own assertions.
  static Result<WhisperHandle> build(const safetensors::File& weights, const WhisperConfig& config,
                                                     int threads);
  ~WhisperModel();
  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;

  // Runs the encoder over a log-mel spectrogram of num_mel_bins rows and `frames` columns (row
  // major) and keeps, for every decoder layer, the cross-attention keys and values of the result.
  // Also empties the decoder's cache.
  Status encode(std::span<const float> mel, int64_t frames);
  // Feeds `tokens` after the ones already in the decoder's cache and returns the logits over the
  // vocabulary at the last of them.
  Result<std::vector<float>> decode(std::span<const int32_t> tokens);
  // The same into `logits` (resized to the vocabulary), whose storage a caller decoding step after
  // step keeps.
  Status decode(std::span<const int32_t> tokens, std::vector<float>& logits);
  // Forgets the decoder's cache (the audio features stay).
  void reset_decoder() { past_ = 0; }
  // The threads the network runs on.
  int threads() const { return threads_; }
  // The memory the model holds now: its weights, the audio and decoder caches, the working buffer of
  // the largest graph run so far and that of the single-token decoder step.
  uint64_t held_bytes() const;

 private:
  struct Impl;
  WhisperModel(std::unique_ptr<Impl> impl, int threads);
  std::unique_ptr<Impl> impl_;
  int64_t past_ = 0;
  int threads_ = 1;
};

}  // namespace qm::local_stt
