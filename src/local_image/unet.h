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
  // The width of the added conditioning ("add_embedding.linear_1" input); 0 when the network has none.
  int64_t added_width() const { return added_width_; }

  // sample: latent x latent x in_channels x batch (ggml order, i.e. PyTorch [batch, C, H, W]);
  // context: width x 77 x batch; added: added_width() x batch values when the network takes an added
  // conditioning (SDXL: the pooled text embedding and the size features), passed through
  // "add_embedding" and added to the time embedding; empty otherwise. Gives the noise prediction,
  // shaped like the sample.
  Result<std::vector<float>> forward(std::span<const float> sample, int64_t batch, float timestep,
                                     std::span<const float> context, int64_t positions,
                                     std::span<const float> added = {}) const;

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
  int64_t added_width_ = 0;
  LinearWeights add1_, add2_;
  NormWeights norm_out_;
  std::vector<Level> down_, up_;
  Level mid_;

  explicit UNet(Weights weights) : weights_(std::move(weights)) {}
  Result<Transformer> take_transformer(const std::string& prefix, int64_t channels);
  ggml_tensor* transformer(ggml_context* ctx, const Transformer& t, ggml_tensor* x, ggml_tensor* context) const;
};

// The sinusoidal timestep features (cosines first), `width` values.
std::vector<float> timestep_features(float timestep, int64_t width);

// The width of each size value's features in SDXL's added conditioning.
inline constexpr int64_t kSizeFeatureWidth = 256;
// SDXL's added conditioning for a picture made whole at its own size: the pooled (projected) text
// embedding, then the sinusoidal features (kSizeFeatureWidth each) of the original height and width,
// the crop's top and left (0, 0) and the target height and width.
std::vector<float> sdxl_added_conditioning(std::span<const float> pooled, int64_t height, int64_t width);

}  // namespace qm::local_image
