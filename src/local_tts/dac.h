// The audio codec's decoder: codes of several codebooks become a latent (a sum of each codebook's
// looked-up vector, projected), which convolution blocks with snake activations upsample into a
// waveform. Long code sequences are decoded in chunks with enough overlap that every kept sample
// sees exactly what it would see in one pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "local_tts/config.h"
#include "ggml_kit/ggml_kit.h"
#include "local_tts/sampling.h"

namespace qm::local_tts {

// The snake activation x + sin(alpha x)^2 / (alpha + 1e-9), per channel: x is [T, C], alpha and
// inv_alpha (1 / (alpha + 1e-9)) are [1, C].
ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, ggml_tensor* alpha, ggml_tensor* inv_alpha);

// A weight-normalised weight g * v / |v|, the norm taken over all but the first axis.
std::vector<float> fold_weight_norm(const std::vector<float>& g, const std::vector<float>& v, int64_t rows);

class DacDecoder {
 public:
  // Weights under `prefix` ("audio_encoder.model."); `codebooks` of the codec's quantizers are used.
  static Result<DacDecoder> build(const CodecConfig& config, uint32_t codebooks, nn::Weights& weights,
                                  const std::string& prefix);

  // The waveform of the codes (codebooks × frames); frames * hop() samples. Codes must be below the
  // codebook size.
  Result<std::vector<float>> decode(const AudioCodes& codes, uint32_t chunk_frames = 128) const;
  // Samples per frame: the product of the upsampling strides.
  uint32_t hop() const { return hop_; }
  // The frames of context each side of a chunk needs.
  uint32_t margin() const { return margin_; }

 private:
  struct Conv {
    ggml_tensor* w = nullptr;  // ggml [K, Cin, Cout] (transposed: [K, Cout, Cin])
    ggml_tensor* b = nullptr;  // [Cout]
    int64_t k = 1;
    int64_t out = 0;
    int dilation = 1;
  };
  struct Snake {
    ggml_tensor* alpha = nullptr;
    ggml_tensor* inv = nullptr;
  };
  struct Residual {
    Snake s1;
    Conv c1;
    Snake s2;
    Conv c2;
  };
  struct Block {
    Snake snake;
    Conv up;
    int stride = 1;
    Residual units[3];
  };
  struct Quantizer {
    ggml_tensor* codebook = nullptr;  // [dim, size]
    ggml_tensor* proj_w = nullptr;    // [dim, latent]
    ggml_tensor* proj_b = nullptr;    // [latent]
  };

  static Result<Conv> conv(nn::Weights& weights, const std::string& base, int64_t out, int64_t in, bool transposed);
  static Result<Snake> snake_of(nn::Weights& weights, const std::string& name, int64_t channels);
  ggml_tensor* run_conv(ggml_context* ctx, ggml_tensor* x, const Conv& c) const;
  Result<std::vector<float>> decode_span(const AudioCodes& codes, uint32_t lo, uint32_t hi) const;

  CodecConfig config_;
  std::vector<Quantizer> quantizers_;
  Conv first_;
  std::vector<Block> blocks_;
  Snake last_snake_;
  Conv last_;
  uint32_t hop_ = 1;
  uint32_t margin_ = 0;
};

}  // namespace qm::local_tts
