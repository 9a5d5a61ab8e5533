/*
 * Rebuilds the decoder half of an image autoencoder from a weights file and runs it as a ggml
 * graph. load() takes the tensors by name in network order, passing the channel count each block
 * ends with to the next one as its expected input, and calls the weights' own load() once they are
 * all taken. decode() builds a new graph on each call from the stored layers and changes no
 * member, so the layer order there must match the order in load().
 */
#include "local_image/vae.h"

#include <ggml.h>

namespace qm::local_image {

namespace {

constexpr float kEps = 1e-6f;

}  // namespace

Result<Vae::Attention> Vae::take_attention(const std::string& p, int64_t c) {
  Weights& w = weights_;
  Attention a;
  QM_TRY_VOID(check_groups(c, p + "group_norm"));
  QM_TRY(a.norm, take_norm(w, p + "group_norm", c));
  // Older files name the projections "query", "key", "value" and "proj_attn".
  const bool old_names = !w.has(p + "to_q.weight") && w.has(p + "query.weight");
  QM_TRY(a.q, take_linear(w, p + (old_names ? "query" : "to_q"), c, c, true, Precision::f32));
  QM_TRY(a.k, take_linear(w, p + (old_names ? "key" : "to_k"), c, c, true, Precision::f32));
  QM_TRY(a.v, take_linear(w, p + (old_names ? "value" : "to_v"), c, c, true, Precision::f32));
  QM_TRY(a.out, take_linear(w, p + (old_names ? "proj_attn" : "to_out.0"), c, c, true, Precision::f32));
  return a;
}

Result<Vae> Vae::load(const std::filesystem::path& file, int64_t latent_channels) {
  QM_TRY(auto weights, Weights::open(file));
  // The object exists before any tensor is taken because w refers to the weights inside it, and
  // take_attention() works on that same member.
  Vae v(std::move(weights));
  v.latent_channels_ = latent_channels;
  Weights& w = v.weights_;
  QM_TRY(v.post_quant_, take_conv(w, "post_quant_conv", latent_channels, latent_channels, 1, Precision::f32));
  QM_TRY(int64_t channels, leading_dim(w, "decoder.conv_in.weight"));
  QM_TRY(v.conv_in_, take_conv(w, "decoder.conv_in", latent_channels, channels, 3, Precision::f32));
  QM_TRY(v.mid0_, take_resblock(w, "decoder.mid_block.resnets.0.", channels, std::nullopt, Precision::f32));
  channels = v.mid0_.out;
  QM_TRY(v.mid_attention_, v.take_attention("decoder.mid_block.attentions.0.", channels));
  QM_TRY(v.mid1_, take_resblock(w, "decoder.mid_block.resnets.1.", channels, std::nullopt, Precision::f32));
  channels = v.mid1_.out;
  const int n_up = count_indexed(w, "decoder.up_blocks.", ".resnets.0.conv1.weight");
  if (n_up == 0) return fail("missing tensor decoder.up_blocks.0.resnets.0.conv1.weight");
  for (int i = 0; i < n_up; ++i) {
    const std::string p = "decoder.up_blocks." + std::to_string(i) + ".";
    Level level;
    const int n_res = count_indexed(w, p + "resnets.", ".conv1.weight");
    for (int j = 0; j < n_res; ++j) {
      QM_TRY(auto r, take_resblock(w, p + "resnets." + std::to_string(j) + ".", channels, std::nullopt, Precision::f32));
      channels = r.out;
      level.resnets.push_back(r);
    }
    if (w.has(p + "upsamplers.0.conv.weight")) {
      // The test comes before the doubling, so scale_ can reach 64 but not pass it: six upsamplers
      // give 2, 4, 8, 16, 32, 64, and a seventh is refused.
      if (v.scale_ >= 64) return fail("the decoder enlarges the picture more than 64 times");
      QM_TRY(level.upsampler, take_conv(w, p + "upsamplers.0.conv", channels, channels, 3, Precision::f32));
      v.scale_ *= 2;
    }
    v.up_.push_back(std::move(level));
  }
  QM_TRY_VOID(check_groups(channels, "decoder.conv_norm_out"));
  QM_TRY(v.norm_out_, take_norm(w, "decoder.conv_norm_out", channels));
  QM_TRY(v.conv_out_, take_conv(w, "decoder.conv_out", channels, 3, 3, Precision::f32));
  QM_TRY_VOID(w.load());
  return v;
}

// Self-attention over the picture's positions with a residual: the normalised input is flattened
// to tokens, attended, projected, and folded back to the width and height read from x, so that the
// sum with the untouched x has matching shapes.
ggml_tensor* Vae::attend(ggml_context* ctx, const Attention& a, ggml_tensor* x) const {
  const int64_t width = x->ne[0], height = x->ne[1];
  ggml_tensor* t = to_tokens(ctx, group_norm(ctx, x, a.norm, kNormGroups, kEps));
  t = attention_batched(ctx, linear(ctx, t, a.q), linear(ctx, t, a.k), linear(ctx, t, a.v), 1, false);
  return ggml_add(ctx, x, from_tokens(ctx, linear(ctx, t, a.out), width, height));
}

Result<std::vector<float>> Vae::decode(std::span<const float> latents, int64_t side) const {
  // The sign is tested separately because squaring hides it: a side of -64 would give the same
  // count as 64. With 4 latent channels, side 64 needs 64 * 64 * 4 = 16384 values.
  if (side <= 0 || latents.size() != static_cast<size_t>(side * side * latent_channels_))
    return fail("the latents hold " + std::to_string(latents.size()) + " values, expected " +
                std::to_string(side * side * latent_channels_));
  GraphRun run;
  ggml_context* ctx = run.ctx();
  ggml_tensor* z = run.input_f32(std::vector<float>(latents.begin(), latents.end()), side, side, latent_channels_, 1);
  ggml_tensor* h = conv2d(ctx, conv2d(ctx, z, post_quant_, 1, 0), conv_in_, 1, 1);
  h = resblock(ctx, mid1_, attend(ctx, mid_attention_, resblock(ctx, mid0_, h, nullptr, kEps)), nullptr, kEps);
  for (const auto& level : up_) {
    for (const auto& r : level.resnets) h = resblock(ctx, r, h, nullptr, kEps);
    // Each upsampler doubles the side by repeating pixels, then convolves the result, which
    // matches the doubling of scale_ in load(): three of them take side 64 to 512.
    if (level.upsampler) h = conv2d(ctx, ggml_upscale(ctx, h, 2, GGML_SCALE_MODE_NEAREST), *level.upsampler, 1, 1);
  }
  h = conv2d(ctx, ggml_silu(ctx, group_norm(ctx, h, norm_out_, kNormGroups, kEps)), conv_out_, 1, 1);
  return run.compute(h);
}

}  // namespace qm::local_image
