// The speech network: the T5 encoder reads the description; the audio-token decoder, prompted with
// the embedded text to speak and attending to the encoded description, predicts one token per
// codebook per step; the audio codec turns the codes into a waveform.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.h"
#include "local_tts/config.h"
#include "local_tts/dac.h"
#include "ggml_kit/ggml_kit.h"
#include "local_tts/sampling.h"
#include "local_tts/t5.h"

namespace qm::local_tts {

// The decoder's position signal for one position: cosines then sines of pos * 10000^(-i / (half - 1)).
void sinusoid_row(int64_t pos, int64_t dim, float* out);

class ParlerNetwork {
 public:
  static Result<std::unique_ptr<ParlerNetwork>> build(const ParlerConfig& config, std::unique_ptr<nn::Weights> weights);

  // Generates the audio codes for the prompt (the text to speak, as token ids) in the voice the
  // description's token ids ask for, at most `max_steps` decoding steps.
  Result<AudioCodes> generate(std::span<const int32_t> prompt, std::span<const int32_t> description,
                              TopPSampler& sampler, uint32_t max_steps) const;
  const DacDecoder& codec() const { return dac_; }

  // One generation's state: the encoded description's keys and values, and the decoder's cache.
  struct Session {
    std::vector<std::vector<float>> cross_k, cross_v;  // per layer, [kv, n_enc]
    std::vector<std::vector<float>> cache_k, cache_v;  // per layer, [kv, positions held so far]
    int64_t n_enc = 0;
    int64_t capacity = 0;  // the most positions a generation may feed
    int64_t pos = 0;  // positions fed so far
    bool audio_started = false;
  };
  // Encodes the description; the decoder may then be fed up to `capacity` positions.
  Result<std::unique_ptr<Session>> start(std::span<const int32_t> description, int64_t capacity) const;
  // Runs the decoder over the next positions: the prompt's (before any audio token; it may come in
  // pieces), then one per frame of `frames` (each frame one token per codebook). Gives, for every codebook `wanted` marks,
  // the logits at the last position (empty rows for the others).
  Result<std::vector<std::vector<float>>> feed(Session& session, std::span<const int32_t> prompt,
                                               std::span<const uint32_t> frames, const std::vector<bool>& wanted) const;
  const ParlerConfig& config() const { return config_; }

 private:
  struct Layer {
    ggml_tensor* sa_ln_w;
    ggml_tensor* sa_ln_b;
    ggml_tensor* sa_q[2];
    ggml_tensor* sa_k[2];
    ggml_tensor* sa_v[2];
    ggml_tensor* sa_o[2];
    ggml_tensor* ca_ln_w;
    ggml_tensor* ca_ln_b;
    ggml_tensor* ca_q[2];
    ggml_tensor* ca_k[2];
    ggml_tensor* ca_v[2];
    ggml_tensor* ca_o[2];
    ggml_tensor* ff_ln_w;
    ggml_tensor* ff_ln_b;
    ggml_tensor* fc1[2];
    ggml_tensor* fc2[2];
  };

  ParlerNetwork(const ParlerConfig& config, std::unique_ptr<nn::Weights> weights);
  Result<ggml_tensor*> proj(const std::string& name, int64_t out, int64_t in, ggml_tensor** bias);

  ParlerConfig config_;
  std::unique_ptr<nn::Weights> weights_;
  T5Encoder t5_;
  DacDecoder dac_;
  ggml_tensor* enc_proj_w_ = nullptr;
  ggml_tensor* enc_proj_b_ = nullptr;
  ggml_tensor* embed_prompts_ = nullptr;
  std::vector<ggml_tensor*> embed_tokens_;
  std::vector<ggml_tensor*> lm_heads_;
  std::vector<Layer> layers_;
  ggml_tensor* final_ln_w_ = nullptr;
  ggml_tensor* final_ln_b_ = nullptr;
};

}  // namespace qm::local_tts
