// The denoising UNet in the published diffusers layout ("conv_in", "time_embedding.linear_1/2",
// "down_blocks.<i>.resnets/attentions/downsamplers", "mid_block", "up_blocks.<i>...",
// "conv_norm_out", "conv_out"), kept in half precision. The block structure, widths, transformer
// depth and cross-attention width come from the weights; the skip connections are followed at load
// so a checkpoint whose blocks do not fit together is refused there.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "local_image/graph.h"

namespace qm::local_image {

class UNet {
 public:
  // `latent` is the side of the square latent picture the network will see; `sd15_heads` selects
  // 8 heads per attention (Stable Diffusion 1.5) instead of one per 64 channels.
  static Result<UNet> load(const std::filesystem::path& file, int64_t in_channels, int64_t latent, bool sd15_heads);

  int64_t cross_width() const { return cross_width_; }
  int64_t in_channels() const { return in_channels_; }

  // sample: latent x latent x in_channels x batch (ggml order, i.e. PyTorch [batch, C, H, W]);
  // context: width x 77 x batch. Gives the noise prediction, shaped like the sample.
  Result<std::vector<float>> forward(std::span<const float> sample, int64_t batch, float timestep,
                                     std::span<const float> context, int64_t positions) const;

 private:
  struct Block {
    NormWeights norm1, norm2, norm3;
    LinearWeights q1, k1, v1, o1, q2, k2, v2, o2, ff_in, ff_out;
    int64_t ff_inner = 0;
  };
  struct Transformer {
    NormWeights norm;
    LinearWeights proj_in, proj_out;
    std::vector<Block> blocks;
    int heads = 1;
  };
  struct Level {
    std::vector<ResBlock> resnets;
    std::vector<Transformer> attentions;
    std::optional<LinearWeights> sampler;  // downsampler or upsampler
  };

  Weights weights_;
  int64_t in_channels_ = 4, base_ = 0, time_width_ = 0, cross_width_ = 0, latent_ = 0;
  bool sd15_heads_ = false;
  LinearWeights conv_in_, time1_, time2_, conv_out_;
  NormWeights norm_out_;
  std::vector<Level> down_, up_;
  Level mid_;

  explicit UNet(Weights weights) : weights_(std::move(weights)) {}
  Result<Transformer> take_transformer(const std::string& prefix, int64_t channels);
  ggml_tensor* transformer(ggml_context* ctx, const Transformer& t, ggml_tensor* x, ggml_tensor* context) const;
};

// The sinusoidal timestep features (cosines first), `width` values.
std::vector<float> timestep_features(float timestep, int64_t width);

}  // namespace qm::local_image
