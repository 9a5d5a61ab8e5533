// The T5 text encoder that reads the voice description: token embeddings, blocks of self-attention
// with a learned relative-position bias (computed in the first block, shared by all) and a feed-forward
// part, each behind a root-mean-square norm, then a final norm.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "local_tts/config.h"
#include "ggml_kit/ggml_kit.h"

namespace qm::local_tts {

// The bucket of a key's position relative to a query's (key minus query): exact for small distances,
// logarithmic up to `max_distance`, and (bidirectional) half the buckets for keys after the query.
int32_t t5_relative_bucket(int32_t relative_position, bool bidirectional, int32_t num_buckets, int32_t max_distance);

class T5Encoder {
 public:
  // Weights under `prefix` ("text_encoder.").
  static Result<T5Encoder> build(const T5Config& config, nn::Weights& weights, const std::string& prefix);

  // The hidden states of the tokens, [n, d_model] row by row; ids must lie inside the vocabulary.
  // `project` (optional) maps d_model to another width with its bias.
  Result<std::vector<float>> encode(std::span<const int32_t> ids, ggml_tensor* project_w = nullptr,
                                    ggml_tensor* project_b = nullptr) const;
  uint32_t width() const { return config_.d_model; }

 private:
  struct Block {
    ggml_tensor* ln_attn;
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
    ggml_tensor* o;
    ggml_tensor* ln_ff;
    ggml_tensor* wi;    // or the gate's first half
    ggml_tensor* wi_1;  // the gated form's second half
    ggml_tensor* wo;
  };

  T5Config config_;
  bool gated_ = false;
  std::string act_;
  int64_t embed_rows_ = 0;
  ggml_tensor* embed_ = nullptr;
  std::vector<float> relative_bias_;  // [buckets, heads]
  std::vector<Block> blocks_;
  ggml_tensor* final_ln_ = nullptr;
};

}  // namespace qm::local_tts
