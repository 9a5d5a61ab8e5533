/*
 * Loads a denoising network from a weight file and runs it as a ggml graph. Loading walks the
 * down, middle and up blocks in the order the forward pass will, tracking channels, side and a
 * stack of skip connections, so that the graph can later pop skips and index layers without
 * checking again. The forward pass checks its input sizes, builds a fresh graph, mixes the
 * timestep into every resnet and the text into every transformer, and computes the result. The two
 * walks must stay in step: a change to the block order or the skips in one needs the same change
 * in the other.
 */
#include "local_image/unet.h"

#include <ggml.h>

#include <cmath>

namespace qm::local_image {

namespace {

// The epsilons differ by layer: the transformers' group norm uses 1e-6, while the resnets, the
// layer norms and the final norm use 1e-5.
constexpr float kResnetEps = 1e-5f;
constexpr float kTransformerNormEps = 1e-6f;
constexpr float kLayerNormEps = 1e-5f;
constexpr int kSd15Heads = 8;
constexpr int64_t kHeadWidth = 64;

}  // namespace

// Frequencies fall geometrically from 1 towards 1/10000. Width 4 at timestep 1 gives cos(1),
// cos(0.01), sin(1), sin(0.01). An odd width would leave the last value at 0, which is why load
// insists on an even base width.
std::vector<float> timestep_features(float timestep, int64_t width) {
  const int64_t half = width / 2;
  std::vector<float> out(static_cast<size_t>(width), 0.0f);
  for (int64_t i = 0; i < half; ++i) {
    const double freq = std::exp(-std::log(10000.0) * static_cast<double>(i) / static_cast<double>(half));
    const double arg = static_cast<double>(timestep) * freq;
    out[static_cast<size_t>(i)] = static_cast<float>(std::cos(arg));
    out[static_cast<size_t>(half + i)] = static_cast<float>(std::sin(arg));
  }
  return out;
}

// Appends six blocks of 256 features, 1536 values, after the pooled embedding. The order is
// positional, as the embedding layer sees one flat vector; swapping height and width would go
// unnoticed for square pictures only. The result covers one picture, while forward wants one such
// vector per picture of the batch.
std::vector<float> sdxl_added_conditioning(std::span<const float> pooled, int64_t height, int64_t width) {
  std::vector<float> out(pooled.begin(), pooled.end());
  const int64_t sizes[] = {height, width, 0, 0, height, width};
  for (int64_t size : sizes) {
    const auto features = timestep_features(static_cast<float>(size), kSizeFeatureWidth);
    out.insert(out.end(), features.begin(), features.end());
  }
  return out;
}

// Reads one transformer under the prefix `p`, with its depth and widths taken from the tensors. It
// also sets cross_width_ as a side effect, so it must run on the UNet being loaded, after
// sd15_heads_ is set.
Result<UNet::Transformer> UNet::take_transformer(const std::string& p, int64_t channels) {
  Weights& w = weights_;
  Transformer t;
  QM_TRY_VOID(check_groups(channels, p + "norm"));
  QM_TRY(t.norm, take_norm(w, p + "norm", channels));
  // The inner width may differ from the channel count; proj_out brings it back, which the final
  // residual addition relies on.
  QM_TRY(int64_t inner, leading_dim(w, p + "proj_in.weight"));
  // A 1x1 convolution and a linear layer over the channels are the same map; both forms are read as
  // the linear one and applied to the tokens.
  QM_TRY(t.proj_in, take_linear(w, p + "proj_in", channels, inner, true, Precision::f16));
  QM_TRY(t.proj_out, take_linear(w, p + "proj_out", inner, channels, true, Precision::f16));
  // For 320 inner channels this is 8 heads of 40 or 5 heads of 64. The lower bound of 1 keeps a
  // width under 64 from giving zero heads, which would make the remainder below divide by zero.
  t.heads = sd15_heads_ ? kSd15Heads : static_cast<int>(std::max<int64_t>(1, inner / kHeadWidth));
  if (inner % t.heads != 0)
    return fail(p + " has " + std::to_string(inner) + " attention channels for " + std::to_string(t.heads) + " heads");
  const int n = count_indexed(w, p + "transformer_blocks.", ".norm1.weight");
  if (n == 0) return fail("missing tensor " + p + "transformer_blocks.0.norm1.weight");
  for (int i = 0; i < n; ++i) {
    const std::string b = p + "transformer_blocks." + std::to_string(i) + ".";
    Block k;
    QM_TRY(k.norm1, take_norm(w, b + "norm1", inner));
    QM_TRY(k.norm2, take_norm(w, b + "norm2", inner));
    QM_TRY(k.norm3, take_norm(w, b + "norm3", inner));
    QM_TRY(k.q1, take_linear(w, b + "attn1.to_q", inner, inner, false, Precision::f16));
    QM_TRY(k.k1, take_linear(w, b + "attn1.to_k", inner, inner, false, Precision::f16));
    QM_TRY(k.v1, take_linear(w, b + "attn1.to_v", inner, inner, false, Precision::f16));
    QM_TRY(k.o1, take_linear(w, b + "attn1.to_out.0", inner, inner, true, Precision::f16));
    auto key_shape = w.shape_of(b + "attn2.to_k.weight");
    if (!key_shape || key_shape->size() != 2) return fail("missing tensor " + b + "attn2.to_k.weight");
    // Zero means not known yet. The first cross-attention met fixes the text width for the whole
    // network, and later ones are read with that same width, since forward passes a single context
    // to all of them.
    if (cross_width_ == 0) cross_width_ = (*key_shape)[1];
    QM_TRY(k.q2, take_linear(w, b + "attn2.to_q", inner, inner, false, Precision::f16));
    QM_TRY(k.k2, take_linear(w, b + "attn2.to_k", cross_width_, inner, false, Precision::f16));
    QM_TRY(k.v2, take_linear(w, b + "attn2.to_v", cross_width_, inner, false, Precision::f16));
    QM_TRY(k.o2, take_linear(w, b + "attn2.to_out.0", inner, inner, true, Precision::f16));
    // The feed-forward input layer yields a value half and a gate half side by side, so its width
    // must split evenly; 2560 gives two halves of 1280.
    QM_TRY(int64_t doubled, leading_dim(w, b + "ff.net.0.proj.weight"));
    if (doubled % 2 != 0) return fail(b + "ff.net.0.proj has an odd width");
    k.ff_inner = doubled / 2;
    QM_TRY(k.ff_in, take_linear(w, b + "ff.net.0.proj", inner, doubled, true, Precision::f16));
    QM_TRY(k.ff_out, take_linear(w, b + "ff.net.2", k.ff_inner, inner, true, Precision::f16));
    t.blocks.push_back(k);
  }
  return t;
}

// Builds the network in the order the graph runs, failing at the first tensor or size that does
// not fit. The weights are opened first and w.load() comes last, once the whole structure has been
// accepted.
Result<UNet> UNet::load(const std::filesystem::path& file, int64_t in_channels, int64_t latent, bool sd15_heads) {
  QM_TRY(auto weights, Weights::open(file));
  UNet u(std::move(weights));
  u.in_channels_ = in_channels;
  u.latent_ = latent;
  u.sd15_heads_ = sd15_heads;
  // A reference to the UNet's own weights, because take_transformer works on the member; a
  // separate copy would split the tensors between two objects.
  Weights& w = u.weights_;
  QM_TRY(u.base_, leading_dim(w, "conv_in.weight"));
  if (u.base_ % 2 != 0) return fail("conv_in has an odd width");
  QM_TRY(u.conv_in_, take_conv(w, "conv_in", in_channels, u.base_, 3, Precision::f16));
  QM_TRY(u.time_width_, leading_dim(w, "time_embedding.linear_1.weight"));
  QM_TRY(u.time1_, take_linear(w, "time_embedding.linear_1", u.base_, u.time_width_, true, Precision::f16));
  QM_TRY(u.time2_, take_linear(w, "time_embedding.linear_2", u.time_width_, u.time_width_, true, Precision::f16));
  // Optional part: without it added_width_ stays 0, and forward then accepts only an empty added
  // conditioning.
  if (w.has("add_embedding.linear_1.weight")) {
    auto shape = w.shape_of("add_embedding.linear_1.weight");
    if (!shape || shape->size() != 2) return fail("add_embedding.linear_1.weight is not a matrix");
    u.added_width_ = (*shape)[1];
    QM_TRY(u.add1_, take_linear(w, "add_embedding.linear_1", u.added_width_, u.time_width_, true, Precision::f16));
    QM_TRY(u.add2_, take_linear(w, "add_embedding.linear_2", u.time_width_, u.time_width_, true, Precision::f16));
  }

  struct Skip {
    int64_t channels, side;
  };
  int64_t channels = u.base_, side = latent;
  // The output of conv_in is the first skip. Four levels of two resnets with three downsamplers
  // stack 1 + 8 + 3 = 12, which four up levels of three resnets use up exactly.
  std::vector<Skip> skips{{channels, side}};
  const int n_down = count_indexed(w, "down_blocks.", ".resnets.0.conv1.weight");
  if (n_down == 0) return fail("missing tensor down_blocks.0.resnets.0.conv1.weight");
  for (int i = 0; i < n_down; ++i) {
    const std::string p = "down_blocks." + std::to_string(i) + ".";
    Level level;
    const int n_res = count_indexed(w, p + "resnets.", ".conv1.weight");
    for (int j = 0; j < n_res; ++j) {
      QM_TRY(auto r, take_resblock(w, p + "resnets." + std::to_string(j) + ".", channels, u.time_width_, Precision::f16));
      // A resnet may change the channel count, so the transformer, the skip and the next resnet
      // all go by its output.
      channels = r.out;
      level.resnets.push_back(r);
      const std::string a = p + "attentions." + std::to_string(j) + ".";
      if (w.has(a + "norm.weight")) {
        QM_TRY(auto t, u.take_transformer(a, channels));
        level.attentions.push_back(std::move(t));
      }
      skips.push_back({channels, side});
    }
    // Forward picks the transformer by the resnet's index whenever the level has one, so a level
    // needs one for each resnet or none.
    if (!level.attentions.empty() && level.attentions.size() != level.resnets.size())
      return fail(p + " has attentions for only some of its layers");
    if (w.has(p + "downsamplers.0.conv.weight")) {
      // An odd side could not be restored by doubling, and its skips would no longer match on the
      // way up. A latent of 64 goes to 32, 16 and 8.
      if (side % 2 != 0 || side < 2) return fail(p + " halves a picture of side " + std::to_string(side));
      QM_TRY(level.sampler, take_conv(w, p + "downsamplers.0.conv", channels, channels, 3, Precision::f16));
      side /= 2;
      skips.push_back({channels, side});
    }
    u.down_.push_back(std::move(level));
  }

  {
    // The middle block is fixed as resnet, transformer, resnet; it takes no skip and leaves the
    // side alone.
    QM_TRY(auto r0, take_resblock(w, "mid_block.resnets.0.", channels, u.time_width_, Precision::f16));
    channels = r0.out;
    QM_TRY(auto t, u.take_transformer("mid_block.attentions.0.", channels));
    QM_TRY(auto r1, take_resblock(w, "mid_block.resnets.1.", channels, u.time_width_, Precision::f16));
    channels = r1.out;
    u.mid_.resnets = {r0, r1};
    u.mid_.attentions.push_back(std::move(t));
  }

  const int n_up = count_indexed(w, "up_blocks.", ".resnets.0.conv1.weight");
  for (int i = 0; i < n_up; ++i) {
    const std::string p = "up_blocks." + std::to_string(i) + ".";
    Level level;
    const int n_res = count_indexed(w, p + "resnets.", ".conv1.weight");
    for (int j = 0; j < n_res; ++j) {
      const std::string r = p + "resnets." + std::to_string(j) + ".";
      if (skips.empty()) return fail(r + " has no skip connection left to take");
      // Skips are taken last in, first out, so the deepest down layers meet the first up layers.
      // The sides must agree, because the two pictures are joined channel by channel.
      const Skip skip = skips.back();
      skips.pop_back();
      if (skip.side != side) return fail(r + " meets a skip connection of another size");
      // The input is the concatenation of the running picture and the skip: 1280 and 640 channels
      // make 1920.
      QM_TRY(auto res, take_resblock(w, r, channels + skip.channels, u.time_width_, Precision::f16));
      channels = res.out;
      level.resnets.push_back(res);
      const std::string a = p + "attentions." + std::to_string(j) + ".";
      if (w.has(a + "norm.weight")) {
        QM_TRY(auto t, u.take_transformer(a, channels));
        level.attentions.push_back(std::move(t));
      }
    }
    if (!level.attentions.empty() && level.attentions.size() != level.resnets.size())
      return fail(p + " has attentions for only some of its layers");
    if (w.has(p + "upsamplers.0.conv.weight")) {
      QM_TRY(level.sampler, take_conv(w, p + "upsamplers.0.conv", channels, channels, 3, Precision::f16));
      side *= 2;
    }
    u.up_.push_back(std::move(level));
  }
  // Also catches a checkpoint without up blocks, since the conv_in skip would still be on the
  // stack.
  if (!skips.empty()) return fail("the up blocks leave " + std::to_string(skips.size()) + " skip connections unused");
  // The prediction must have the sample's shape: the side is checked here, and conv_out below is
  // read with in_channels outputs.
  if (side != latent) return fail("the up blocks do not restore the picture's size");
  QM_TRY_VOID(check_groups(channels, "conv_norm_out"));
  QM_TRY(u.norm_out_, take_norm(w, "conv_norm_out", channels));
  QM_TRY(u.conv_out_, take_conv(w, "conv_out", channels, in_channels, 3, Precision::f16));
  QM_TRY_VOID(w.load());
  return u;
}

// Treats each pixel as a token: the blocks run self-attention, attention to the text and a gated
// feed-forward layer, each normalized first and added back to its input. The tokens are then
// folded into a picture of the original size and added to `x`.
ggml_tensor* UNet::transformer(ggml_context* ctx, const Transformer& t, ggml_tensor* x, ggml_tensor* context) const {
  const int64_t width = x->ne[0], height = x->ne[1];
  ggml_tensor* h = group_norm(ctx, x, t.norm, kNormGroups, kTransformerNormEps);
  h = linear(ctx, to_tokens(ctx, h), t.proj_in);  // [inner, HW, N]
  for (const auto& b : t.blocks) {
    ggml_tensor* n = layer_norm(ctx, h, b.norm1, kLayerNormEps);
    ggml_tensor* a = attention_batched(ctx, linear(ctx, n, b.q1), linear(ctx, n, b.k1), linear(ctx, n, b.v1), t.heads, false);
    h = ggml_add(ctx, h, linear(ctx, a, b.o1));
    n = layer_norm(ctx, h, b.norm2, kLayerNormEps);
    // Queries come from the picture, keys and values from the text, so the text may have any
    // number of positions while the token count stays that of the picture.
    a = attention_batched(ctx, linear(ctx, n, b.q2), linear(ctx, context, b.k2), linear(ctx, context, b.v2), t.heads, false);
    h = ggml_add(ctx, h, linear(ctx, a, b.o2));
    n = layer_norm(ctx, h, b.norm3, kLayerNormEps);
    ggml_tensor* proj = linear(ctx, n, b.ff_in);  // [2F, T, N]: the value half, then the gate half
    // Each half is a view whose rows still have the stride of the full 2F row; ggml_cont copies it
    // into packed memory before the arithmetic.
    ggml_tensor* value = ggml_cont(ctx, ggml_view_3d(ctx, proj, b.ff_inner, proj->ne[1], proj->ne[2], proj->nb[1],
                                                     proj->nb[2], 0));
    // The gate starts ff_inner elements into each row. It passes through the exact, erf-based GELU
    // and scales the value half.
    ggml_tensor* gate = ggml_cont(ctx, ggml_view_3d(ctx, proj, b.ff_inner, proj->ne[1], proj->ne[2], proj->nb[1],
                                                    proj->nb[2], static_cast<size_t>(b.ff_inner) * proj->nb[0]));
    h = ggml_add(ctx, h, linear(ctx, ggml_mul(ctx, value, ggml_gelu_erf(ctx, gate)), b.ff_out));
  }
  h = from_tokens(ctx, linear(ctx, h, t.proj_out), width, height);
  return ggml_add(ctx, h, x);
}

// Checks the three inputs against the loaded widths, then only describes the graph; the arithmetic
// happens in run.compute at the end. The graph belongs to this call and the members are only read.
Result<std::vector<float>> UNet::forward(std::span<const float> sample, int64_t batch, float timestep,
                                         std::span<const float> context, int64_t positions,
                                         std::span<const float> added) const {
  const auto expected = static_cast<size_t>(latent_ * latent_ * in_channels_ * batch);
  if (batch <= 0 || sample.size() != expected)
    return fail("the sample holds " + std::to_string(sample.size()) + " values, expected " + std::to_string(expected));
  if (positions <= 0 || context.size() != static_cast<size_t>(cross_width_ * positions * batch))
    return fail("the text embeddings are " + std::to_string(context.size()) + " values, expected " +
                std::to_string(cross_width_) + " wide");
  // Runs for networks without added conditioning too: their width is 0, so anything but an empty
  // span is refused.
  if (added.size() != static_cast<size_t>(added_width_ * batch))
    return fail("the added conditioning is " + std::to_string(added.size()) + " values, expected " +
                std::to_string(added_width_ * batch));
  GraphRun run;
  ggml_context* ctx = run.ctx();
  ggml_tensor* x = run.input_f32(std::vector<float>(sample.begin(), sample.end()), latent_, latent_, in_channels_, batch);
  ggml_tensor* c = run.input_f32(std::vector<float>(context.begin(), context.end()), cross_width_, positions, batch);
  // One timestep serves the whole batch, so this embedding has a single column.
  ggml_tensor* tf = run.input_f32(timestep_features(timestep, base_), base_, 1);
  ggml_tensor* temb = linear(ctx, ggml_silu(ctx, linear(ctx, tf, time1_)), time2_);
  if (added_width_ > 0) {
    // The added conditioning joins the time embedding (one per picture of the batch).
    ggml_tensor* a = run.input_f32(std::vector<float>(added.begin(), added.end()), added_width_, batch);
    // ggml_add broadcasts its second operand to the shape of the first, so the per-picture
    // embedding comes first and the single time column second.
    temb = ggml_add(ctx, linear(ctx, ggml_silu(ctx, linear(ctx, a, add1_)), add2_), temb);
  }
  temb = ggml_silu(ctx, temb);  // every resnet takes the activated embedding

  ggml_tensor* h = conv2d(ctx, x, conv_in_, 1, 1);
  // Pushes happen at the same points as in load: after conv_in, after each resnet with its
  // transformer, and after each downsampler.
  std::vector<ggml_tensor*> skips{h};
  for (const auto& level : down_) {
    for (size_t j = 0; j < level.resnets.size(); ++j) {
      h = resblock(ctx, level.resnets[j], h, temb, kResnetEps);
      if (!level.attentions.empty()) h = transformer(ctx, level.attentions[j], h, c);
      skips.push_back(h);
    }
    if (level.sampler) {
      h = conv2d(ctx, h, *level.sampler, 2, 1);
      skips.push_back(h);
    }
  }
  h = resblock(ctx, mid_.resnets[0], h, temb, kResnetEps);
  h = transformer(ctx, mid_.attentions[0], h, c);
  h = resblock(ctx, mid_.resnets[1], h, temb, kResnetEps);
  for (const auto& level : up_) {
    for (size_t j = 0; j < level.resnets.size(); ++j) {
      // Dimension 2 is the channels in ggml's width, height, channels, batch order. The running
      // picture goes first and the skip second, the order the resnet's weights expect. The stack
      // cannot run dry here, as load has already matched every push with a pop.
      h = ggml_concat(ctx, h, skips.back(), 2);
      skips.pop_back();
      h = resblock(ctx, level.resnets[j], h, temb, kResnetEps);
      if (!level.attentions.empty()) h = transformer(ctx, level.attentions[j], h, c);
    }
    // Nearest-neighbour doubling followed by a convolution undoes one halving, so the next level's
    // skips have the same side.
    if (level.sampler) h = conv2d(ctx, ggml_upscale(ctx, h, 2, GGML_SCALE_MODE_NEAREST), *level.sampler, 1, 1);
  }
  h = conv2d(ctx, ggml_silu(ctx, group_norm(ctx, h, norm_out_, kNormGroups, kResnetEps)), conv_out_, 1, 1);
  return run.compute(h);
}

}  // namespace qm::local_image
