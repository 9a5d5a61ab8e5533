// The autoencoder's decoder in the published diffusers layout ("post_quant_conv",
// "decoder.conv_in", "decoder.mid_block", "decoder.up_blocks.<i>", "decoder.conv_norm_out",
// "decoder.conv_out"), 32-bit floats. Widths, layers per block and the number of upsamplings come
// from the weights; the encoder half is not read.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "local_image/graph.h"

namespace qm::local_image {

class Vae {
 public:
  static Result<Vae> load(const std::filesystem::path& file, int64_t latent_channels);

  // The factor from latent to picture side (2 per upsampling).
  int64_t scale() const { return scale_; }

  // latents: side x side x latent_channels (one picture); gives the picture side*scale square,
  // 3 channels, channel-major ([3, H, W] in PyTorch order), values about -1 .. 1.
  Result<std::vector<float>> decode(std::span<const float> latents, int64_t side) const;

 private:
  struct Attention {
    NormWeights norm;
    LinearWeights q, k, v, out;
  };
  struct Level {
    std::vector<ResBlock> resnets;
    std::optional<LinearWeights> upsampler;
  };

  Weights weights_;
  int64_t latent_channels_ = 4, scale_ = 1;
  LinearWeights post_quant_, conv_in_, conv_out_;
  ResBlock mid0_, mid1_;
  Attention mid_attention_;
  std::vector<Level> up_;
  NormWeights norm_out_;

  explicit Vae(Weights weights) : weights_(std::move(weights)) {}
  Result<Attention> take_attention(const std::string& prefix, int64_t channels);
  ggml_tensor* attend(ggml_context* ctx, const Attention& a, ggml_tensor* x) const;
};

}  // namespace qm::local_image
