// The UNet and the autoencoder's decoder against plain double-precision references of the
// published block layouts (residual blocks with and without the time embedding, spatial
// transformers with self and cross attention and the GEGLU feed-forward, the decoder's single-head
// attention, skip connections, halving and doubling), on the tiny test models with small latents.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <span>

#include "local_image/graph.h"
#include "local_image/tiny_models.h"
#include "local_image/unet.h"
#include "local_image/vae.h"
#include "support/temp_dir.h"
#include "support/torch_reference.h"

namespace qm::local_image {
namespace {

using namespace test_models;
using Rows = std::vector<double>;

// The comma expression calls set_compute_threads while the program's globals are initialised,
// before any test runs, and then yields true. The variable exists only to hold that call.
[[maybe_unused]] const bool kOneThread = (set_compute_threads(1), true);

// A picture in double precision, stored channel by channel and row by row within a channel. The
// flat order matches the sample buffers given to the network, so values can be copied and compared
// by index.
struct Map {
  int64_t c = 0, h = 0, w = 0;
  std::vector<double> v;
  Map(int64_t c_, int64_t h_, int64_t w_) : c(c_), h(h_), w(w_), v(static_cast<size_t>(c_ * h_ * w_), 0.0) {}
  double& at(int64_t ch, int64_t y, int64_t x) { return v[static_cast<size_t>((ch * h + y) * w + x)]; }
  double at(int64_t ch, int64_t y, int64_t x) const { return v[static_cast<size_t>((ch * h + y) * w + x)]; }
};

// Computes the networks' outputs with plain loops in double precision, from the same weights as
// the file under test. It keeps a reference to the tensor set, which must therefore outlive it.
class Reference {
 public:
  explicit Reference(const TensorSet& t) : t_(t) {}

  const std::vector<float>& p(const std::string& name) const { return t_.values(name); }

  // Convolution with zero padding and a bias for each output channel.
  Map conv(const Map& x, const std::string& name, int64_t out, int64_t k, int stride, int pad) const {
    const auto& wt = p(name + ".weight");
    const auto& b = p(name + ".bias");
    // The division rounds down: a side of 8 with kernel 3, stride 2 and padding 1 gives (8 + 2 -
    // 3) / 2 + 1 = 4.
    const int64_t oh = (x.h + 2 * pad - k) / stride + 1, ow = (x.w + 2 * pad - k) / stride + 1;
    Map y(out, oh, ow);
    for (int64_t o = 0; o < out; ++o)
      for (int64_t yy = 0; yy < oh; ++yy)
        for (int64_t xx = 0; xx < ow; ++xx) {
          double s = b[o];
          for (int64_t c = 0; c < x.c; ++c)
            for (int64_t ky = 0; ky < k; ++ky)
              for (int64_t kx = 0; kx < k; ++kx) {
                const int64_t iy = yy * stride - pad + ky, ix = xx * stride - pad + kx;
                // Positions outside the picture count as zero, so skipping them has the same
                // result as padding it.
                if (iy < 0 || iy >= x.h || ix < 0 || ix >= x.w) continue;
                // The index follows the weight's shape: output channel, input channel, kernel row,
                // kernel column.
                s += wt[((o * x.c + c) * k + ky) * k + kx] * x.at(c, iy, ix);
              }
          y.at(o, yy, xx) = s;
        }
    return y;
  }
  Map group_norm(const Map& x, const std::string& name, double eps) const {
    const auto& g = p(name + ".weight");
    const auto& b = p(name + ".bias");
    Map y = x;
    // There are 32 groups whatever the width, so the channel count must be a multiple of 32. With
    // 64 channels each group has two. Channels are stored one after another, so a group is one
    // unbroken run of n values.
    const int64_t per = x.c / 32, n = per * x.h * x.w;
    for (int64_t grp = 0; grp < 32; ++grp) {
      double mean = 0, var = 0;
      for (int64_t i = 0; i < n; ++i) mean += x.v[grp * n + i];
      mean /= n;
      for (int64_t i = 0; i < n; ++i) var += (x.v[grp * n + i] - mean) * (x.v[grp * n + i] - mean);
      // Divided by n, not n - 1, as normalisation layers do.
      var /= n;
      for (int64_t i = 0; i < n; ++i) {
        // Mean and variance belong to the group, but scale and offset belong to the channel, which
        // is recovered here from the flat position.
        const int64_t ch = (grp * n + i) / (x.h * x.w);
        y.v[grp * n + i] = (x.v[grp * n + i] - mean) / std::sqrt(var + eps) * g[ch] + b[ch];
      }
    }
    return y;
  }
  // x times its sigmoid. The map is taken by value, so the caller's copy is unchanged.
  static Map silu(Map x) {
    for (auto& a : x.v) a = a / (1 + std::exp(-a));
    return x;
  }
  // Adds value by value; both maps must have the same shape.
  static Map add(Map a, const Map& b) {
    for (size_t i = 0; i < a.v.size(); ++i) a.v[i] += b.v[i];
    return a;
  }
  // Joins along the channels. Since they are the outermost dimension, this is one buffer after the
  // other, with a's channels first. The order matters, because the next convolution has separate
  // weights for each channel. Both maps need the same height and width.
  static Map concat(const Map& a, const Map& b) {
    Map y(a.c + b.c, a.h, a.w);
    std::copy(a.v.begin(), a.v.end(), y.v.begin());
    std::copy(b.v.begin(), b.v.end(), y.v.begin() + static_cast<std::ptrdiff_t>(a.v.size()));
    return y;
  }
  // Nearest-neighbour doubling: halving the output coordinates in whole numbers makes each input
  // value fill a 2 by 2 square.
  static Map upsample(const Map& x) {
    Map y(x.c, x.h * 2, x.w * 2);
    for (int64_t c = 0; c < x.c; ++c)
      for (int64_t yy = 0; yy < y.h; ++yy)
        for (int64_t xx = 0; xx < y.w; ++xx) y.at(c, yy, xx) = x.at(c, yy / 2, xx / 2);
    return y;
  }
  // Turns channel-first storage into one row per pixel holding its channels, the form that the
  // linear and attention layers work on. from_tokens reverses it.
  static Rows tokens(const Map& x) {
    Rows r(x.v.size());
    for (int64_t c = 0; c < x.c; ++c)
      for (int64_t i = 0; i < x.h * x.w; ++i) r[i * x.c + c] = x.v[c * x.h * x.w + i];
    return r;
  }
  static Map from_tokens(const Rows& r, int64_t c, int64_t h, int64_t w) {
    Map y(c, h, w);
    for (int64_t ch = 0; ch < c; ++ch)
      for (int64_t i = 0; i < h * w; ++i) y.v[ch * h * w + i] = r[i * c + ch];
    return y;
  }
  // Applies one layer to each row of x; the number of rows follows from its size. Layers stored
  // without a bias must be called with bias = false, because looking up a missing tensor throws.
  Rows linear(const Rows& x, int64_t in, int64_t out, const std::string& name, bool bias = true) const {
    const auto& wt = p(name + ".weight");
    const int64_t n = static_cast<int64_t>(x.size()) / in;
    Rows y(static_cast<size_t>(n * out));
    for (int64_t i = 0; i < n; ++i)
      for (int64_t o = 0; o < out; ++o) {
        double s = bias ? p(name + ".bias")[o] : 0.0;
        for (int64_t e = 0; e < in; ++e) s += wt[o * in + e] * x[i * in + e];
        y[i * out + o] = s;
      }
    return y;
  }
  // Normalises each row on its own, unlike group_norm, which takes its statistics over all the
  // pixels of a group.
  Rows layer_norm(const Rows& x, int64_t width, const std::string& name) const {
    const auto& g = p(name + ".weight");
    const auto& b = p(name + ".bias");
    Rows y(x.size());
    for (size_t i = 0; i < x.size() / width; ++i) {
      double mean = 0, var = 0;
      for (int64_t e = 0; e < width; ++e) mean += x[i * width + e];
      mean /= width;
      for (int64_t e = 0; e < width; ++e) var += (x[i * width + e] - mean) * (x[i * width + e] - mean);
      var /= width;
      for (int64_t e = 0; e < width; ++e) y[i * width + e] = (x[i * width + e] - mean) / std::sqrt(var + 1e-5) * g[e] + b[e];
    }
    return y;
  }
  // Scaled dot-product attention. Queries and keys may differ in number, which cross attention
  // needs, but both have width d. Each head works on its own slice of hd = d / heads values, so d
  // must divide evenly: 64 with 8 heads gives slices of 8.
  static Rows attention(const Rows& q, const Rows& k, const Rows& v, int64_t d, int heads) {
    const int64_t nq = static_cast<int64_t>(q.size()) / d, nk = static_cast<int64_t>(k.size()) / d, hd = d / heads;
    Rows out(q.size(), 0.0);
    for (int h = 0; h < heads; ++h)
      for (int64_t i = 0; i < nq; ++i) {
        std::vector<double> wts(nk);
        double top = -1e300, total = 0;
        for (int64_t j = 0; j < nk; ++j) {
          double dot = 0;
          for (int64_t e = 0; e < hd; ++e) dot += q[i * d + h * hd + e] * k[j * d + h * hd + e];
          // Stores the score and tracks the largest one in the same expression. The scale uses the
          // width of one head, not the full width.
          top = std::max(top, wts[j] = dot / std::sqrt(static_cast<double>(hd)));
        }
        // Subtracting the largest score before the exponential keeps every term at 1 or below, so
        // nothing overflows. The weights are unaffected, because the common factor cancels when
        // they are divided by the total.
        for (auto& wt : wts) total += (wt = std::exp(wt - top));
        for (int64_t j = 0; j < nk; ++j)
          for (int64_t e = 0; e < hd; ++e) out[i * d + h * hd + e] += wts[j] / total * v[j * d + h * hd + e];
      }
    return out;
  }

  Map resnet(const Map& x, const std::string& pre, int64_t out, const Rows& temb) const {
    // Normalisation and SiLU come before each convolution, not after it.
    Map h = conv(silu(group_norm(x, pre + "norm1", 1e-5)), pre + "conv1", out, 3, 1, 1);
    // temb has already been through its final SiLU in forward, so only the projection is left to
    // do here.
    const Rows t = linear(temb, kTimeWidth, out, pre + "time_emb_proj");
    // The projection gives one number per channel, which is added to all of that channel's pixels
    // between the two convolutions.
    for (int64_t c = 0; c < out; ++c)
      for (int64_t i = 0; i < h.h * h.w; ++i) h.v[c * h.h * h.w + i] += t[c];
    h = conv(silu(group_norm(h, pre + "norm2", 1e-5)), pre + "conv2", out, 3, 1, 1);
    // The input passes through the 1x1 shortcut only if the width changed, so that the two sides
    // can be added.
    return add(x.c != out ? conv(x, pre + "conv_shortcut", out, 1, 1, 0) : x, h);
  }

  Map transformer(const Map& x, const std::string& pre, const Rows& context, int64_t cross) const {
    const int64_t c = x.c;
    // A 1x1 convolution does the same work as a linear layer on each pixel, and its weights lie in
    // the same order. This one call therefore serves both projection forms. The group
    // normalisation here uses 1e-6, whereas the residual blocks use 1e-5.
    Rows h = linear(tokens(group_norm(x, pre + "norm", 1e-6)), c, c, pre + "proj_in");
    const std::string b = pre + "transformer_blocks.0.";
    Rows n = layer_norm(h, c, b + "norm1");
    Rows a = attention(linear(n, c, c, b + "attn1.to_q", false), linear(n, c, c, b + "attn1.to_k", false),
                       linear(n, c, c, b + "attn1.to_v", false), c, 8);
    Rows o = linear(a, c, c, b + "attn1.to_out.0");
    // Each of the three parts adds its result to h, and the next normalisation starts from that
    // sum.
    for (size_t i = 0; i < h.size(); ++i) h[i] += o[i];
    n = layer_norm(h, c, b + "norm2");
    // Queries come from the picture and keys and values from the text, so each pixel gathers from
    // the context's positions.
    a = attention(linear(n, c, c, b + "attn2.to_q", false), linear(context, cross, c, b + "attn2.to_k", false),
                  linear(context, cross, c, b + "attn2.to_v", false), c, 8);
    o = linear(a, c, c, b + "attn2.to_out.0");
    for (size_t i = 0; i < h.size(); ++i) h[i] += o[i];
    n = layer_norm(h, c, b + "norm3");
    const Rows proj = linear(n, c, 4 * c, b + "ff.net.0.proj");
    const int64_t rows = static_cast<int64_t>(h.size()) / c;
    Rows g(static_cast<size_t>(rows * 2 * c));
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t e = 0; e < 2 * c; ++e) {
        // Each row of the projection holds 2 * c values followed by 2 * c gates. For c = 64 the
        // row has 256 numbers and the gates start at 128.
        const double value = proj[i * 4 * c + e], gate = proj[i * 4 * c + 2 * c + e];
        // The value times the exact GELU of its gate, written with the error function instead of
        // the tanh approximation.
        g[i * 2 * c + e] = value * 0.5 * gate * (1 + std::erf(gate / std::sqrt(2.0)));
      }
    o = linear(g, 2 * c, c, b + "ff.net.2");
    for (size_t i = 0; i < h.size(); ++i) h[i] += o[i];
    // The picture that came in is added after proj_out, outside the block's own three additions.
    return add(from_tokens(linear(h, c, c, pre + "proj_out"), c, x.h, x.w), x);
  }

  // The decoder's residual block: the same order as in the UNet, but without a time embedding,
  // with 1e-6 in the normalisation and with an unchanged width.
  Map vae_resnet(const Map& x, const std::string& pre) const {
    Map h = conv(silu(group_norm(x, pre + "norm1", 1e-6)), pre + "conv1", x.c, 3, 1, 1);
    return add(x, conv(silu(group_norm(h, pre + "norm2", 1e-6)), pre + "conv2", x.c, 3, 1, 1));
  }

  // Decodes latents of 4 channels to a picture of 3 channels and eight times the side. It looks up
  // the new attention names only, so the weights must come from tiny_vae(false) with its three
  // doublings.
  Map decode(const Map& z) const {
    Map h = conv(conv(z, "post_quant_conv", 4, 1, 1, 0), "decoder.conv_in", 32, 3, 1, 1);
    h = vae_resnet(h, "decoder.mid_block.resnets.0.");
    const std::string a = "decoder.mid_block.attentions.0.";
    // Attention runs over all pixels at once, each one a token of 32 values. The normalised copy
    // feeds it, while h itself is kept for the addition two lines below.
    const Rows t = tokens(group_norm(h, a + "group_norm", 1e-6));
    const Rows att = attention(linear(t, 32, 32, a + "to_q"), linear(t, 32, 32, a + "to_k"), linear(t, 32, 32, a + "to_v"), 32, 1);
    h = add(from_tokens(linear(att, 32, 32, a + "to_out.0"), 32, h.h, h.w), h);
    h = vae_resnet(h, "decoder.mid_block.resnets.1.");
    for (int i = 0; i < 4; ++i) {
      const std::string p = "decoder.up_blocks." + std::to_string(i) + ".";
      h = vae_resnet(h, p + "resnets.0.");
      // The fourth block has no upsampler tensors, so going on to i = 3 would throw at the lookup.
      if (i < 3) h = conv(upsample(h), p + "upsamplers.0.conv", 32, 3, 1, 1);
    }
    return conv(silu(group_norm(h, "decoder.conv_norm_out", 1e-6)), "decoder.conv_out", 3, 3, 1, 1);
  }

  // Runs one picture through the tiny UNet. The widths are written in as 32 and 64, so the weights
  // must come from tiny_unet with its default `wide` and with the last layer. An empty `added`
  // leaves the added embedding out.
  Map forward(const Map& x, float timestep, const Rows& context, int64_t cross, const Rows& added = {}) const {
    // The features come from the library's own function, so this reference doesn't check them
    // independently.
    const auto features = timestep_features(timestep, 32);
    Rows temb = linear(Rows(features.begin(), features.end()), 32, kTimeWidth, "time_embedding.linear_1");
    for (auto& a : temb) a = a / (1 + std::exp(-a));
    temb = linear(temb, kTimeWidth, kTimeWidth, "time_embedding.linear_2");
    if (!added.empty()) {
      // add_embedding: linear_1, SiLU, linear_2, added to the time embedding before its SiLU
      Rows aug = linear(added, static_cast<int64_t>(added.size()), kTimeWidth, "add_embedding.linear_1");
      for (auto& a : aug) a = a / (1 + std::exp(-a));
      aug = linear(aug, kTimeWidth, kTimeWidth, "add_embedding.linear_2");
      for (size_t i = 0; i < temb.size(); ++i) temb[i] += aug[i];
    }
    // This last SiLU is applied once here, after any added conditioning, because every residual
    // block needs the same result.
    for (auto& a : temb) a = a / (1 + std::exp(-a));

    Map h = conv(x, "conv_in", 32, 3, 1, 1);
    // Four outputs are kept: conv_in, the first residual block, the downsampler and down block 1.
    // The up path takes them back in reverse, which pairs each with a map of the same size.
    std::vector<Map> skips{h};
    h = resnet(h, "down_blocks.0.resnets.0.", 32, temb);
    skips.push_back(h);
    // Stride 2 halves the side, from 8 to 4 for the latents used here.
    h = conv(h, "down_blocks.0.downsamplers.0.conv", 32, 3, 2, 1);
    skips.push_back(h);
    h = transformer(resnet(h, "down_blocks.1.resnets.0.", 64, temb), "down_blocks.1.attentions.0.", context, cross);
    skips.push_back(h);
    h = resnet(h, "mid_block.resnets.0.", 64, temb);
    h = transformer(h, "mid_block.attentions.0.", context, cross);
    h = resnet(h, "mid_block.resnets.1.", 64, temb);
    auto pop = [&skips] {
      Map m = skips.back();
      skips.pop_back();
      return m;
    };
    for (int j = 0; j < 2; ++j) {
      const std::string r = "up_blocks.0.resnets." + std::to_string(j) + ".";
      // Both skips taken here have the halved size. The first joins 64 + 64 channels, the second
      // 64 + 32.
      h = resnet(concat(h, pop()), r, 64, temb);
      h = transformer(h, "up_blocks.0.attentions." + std::to_string(j) + ".", context, cross);
    }
    // The doubling must come before the remaining skips are joined, since those were saved at full
    // size.
    h = conv(upsample(h), "up_blocks.0.upsamplers.0.conv", 64, 3, 1, 1);
    // The joined widths are 64 + 32 = 96 and then 32 + 32 = 64, and the last pop empties the list.
    for (int j = 0; j < 2; ++j) h = resnet(concat(h, pop()), "up_blocks.1.resnets." + std::to_string(j) + ".", 32, temb);
    return conv(silu(group_norm(h, "conv_norm_out", 1e-5)), "conv_out", 4, 3, 1, 1);
  }

 private:
  const TensorSet& t_;
};

TEST(UNet, MatchesAPlainReference) {
  qm::test::TempDir dir("qm-image-unet");
  const int64_t cross = 16, positions = 3, side = 8, batch = 2;
  const TensorSet weights = tiny_unet(cross, true);
  // write isn't a const method, so the constant set is copied first and the reference keeps
  // reading the original.
  TensorSet copy = weights;
  copy.write(dir / "unet.safetensors");
  auto unet = UNet::load(dir / "unet.safetensors", 4, side, true);
  ASSERT_TRUE(unet.ok()) << unet.message();
  // load is given no context width, so the value reported here has to come from the weights.
  EXPECT_EQ(unet->cross_width(), cross);

  std::mt19937 gen(5);
  std::normal_distribution<float> normal;
  // Batches are stored picture after picture: 4 * 8 * 8 = 256 latents each, and 3 * 16 = 48
  // context values each.
  std::vector<float> sample(static_cast<size_t>(side * side * 4 * batch)), context(static_cast<size_t>(cross * positions * batch));
  for (auto& v : sample) v = normal(gen);
  for (auto& v : context) v = normal(gen);
  auto got = unet->forward(sample, batch, 500.0f, context, positions);
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(got->size(), sample.size());

  const Reference ref(weights);
  const size_t per = static_cast<size_t>(side * side * 4);
  // The reference handles one picture at a time, so a network that mixed the pictures or contexts
  // of a batch would not match it.
  for (int64_t b = 0; b < batch; ++b) {
    Map x(4, side, side);
    for (size_t i = 0; i < per; ++i) x.v[i] = sample[b * per + i];
    const size_t cper = static_cast<size_t>(cross * positions);
    const Rows ctx(context.begin() + static_cast<std::ptrdiff_t>(b * cper), context.begin() + static_cast<std::ptrdiff_t>((b + 1) * cper));
    const Map expected = ref.forward(x, 500.0f, ctx, cross);
    // The tolerance is a share of the largest expected value, because the output's size depends on
    // the random weights.
    double scale = 0;
    for (double v : expected.v) scale = std::max(scale, std::abs(v));
    // An output of all zeros would make the tolerance zero and the comparison say little, so it is
    // ruled out first.
    ASSERT_GT(scale, 0.0);
    for (size_t i = 0; i < per; ++i)
      ASSERT_NEAR((*got)[b * per + i], expected.v[i], 0.02 * scale) << "batch " << b << " value " << i;
  }

  // Inputs of the wrong size are refused rather than handed to the graph.
  EXPECT_FALSE(unet->forward(std::vector<float>(10), 1, 1.0f, context, positions).ok());
  // The batch needs 96 context values, so five are refused even though the sample has the right
  // size.
  EXPECT_FALSE(unet->forward(sample, batch, 1.0f, std::vector<float>(5), positions).ok());
}

// SDXL's added conditioning: the pooled text embedding and the size features through add_embedding,
// joined to the time embedding, one per picture of the batch.
TEST(UNet, TheAddedConditioningJoinsTheTimeEmbedding) {
  qm::test::TempDir dir("qm-image-unet-added");
  const int64_t cross = 16, positions = 3, side = 8, batch = 2, pooled = 8;
  // The pooled text takes 8 values and the six size numbers take kSizeFeatureWidth each.
  const int64_t added_width = pooled + 6 * kSizeFeatureWidth;
  TensorSet weights = tiny_unet(cross, false);
  weights.linear("add_embedding.linear_1", added_width, kTimeWidth);
  weights.linear("add_embedding.linear_2", kTimeWidth, kTimeWidth);
  TensorSet copy = weights;
  copy.write(dir / "unet.safetensors");
  auto unet = UNet::load(dir / "unet.safetensors", 4, side, false);
  ASSERT_TRUE(unet.ok()) << unet.message();
  EXPECT_EQ(unet->added_width(), added_width);

  std::mt19937 gen(9);
  std::normal_distribution<float> normal;
  std::vector<float> sample(static_cast<size_t>(side * side * 4 * batch)), context(static_cast<size_t>(cross * positions * batch));
  for (auto& v : sample) v = normal(gen);
  for (auto& v : context) v = normal(gen);
  std::vector<float> added;
  for (int64_t b = 0; b < batch; ++b) {
    std::vector<float> text(static_cast<size_t>(pooled));
    for (auto& v : text) v = normal(gen);
    // The first size differs between the two pictures and from the second size, so swapped sizes
    // or pictures would show up in the checks below.
    const auto one = sdxl_added_conditioning(text, 64 * (b + 1), 48);
    ASSERT_EQ(one.size(), static_cast<size_t>(added_width));
    // the pooled text first, then each size's features: cosines, then sines
    EXPECT_EQ(one[0], text[0]);
    // The first frequency is 1, so the first cosine is that of the size itself: cos(64) for the
    // first picture and cos(128) for the second.
    EXPECT_FLOAT_EQ(one[pooled], std::cos(64.0f * static_cast<float>(b + 1)));
    EXPECT_FLOAT_EQ(one[pooled + kSizeFeatureWidth], std::cos(48.0f));
    EXPECT_EQ(one[pooled + 2 * kSizeFeatureWidth], 1.0f);  // crop top 0
    // The sines start halfway through a size's features, and the sine of a zero offset is 0.
    EXPECT_EQ(one[pooled + 2 * kSizeFeatureWidth + kSizeFeatureWidth / 2], 0.0f);
    added.insert(added.end(), one.begin(), one.end());
  }
  auto got = unet->forward(sample, batch, 500.0f, context, positions, added);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_FALSE(unet->forward(sample, batch, 500.0f, context, positions).ok());  // the conditioning is required

  const Reference ref(weights);
  const size_t per = static_cast<size_t>(side * side * 4);
  const auto aper = static_cast<size_t>(added_width);
  for (int64_t b = 0; b < batch; ++b) {
    Map x(4, side, side);
    for (size_t i = 0; i < per; ++i) x.v[i] = sample[b * per + i];
    const size_t cper = static_cast<size_t>(cross * positions);
    const Rows ctx(context.begin() + static_cast<std::ptrdiff_t>(b * cper), context.begin() + static_cast<std::ptrdiff_t>((b + 1) * cper));
    const Rows add(added.begin() + static_cast<std::ptrdiff_t>(b * aper), added.begin() + static_cast<std::ptrdiff_t>((b + 1) * aper));
    const Map expected = ref.forward(x, 500.0f, ctx, cross, add);
    // The same picture without the conditioning, to measure how much it changes the output.
    const Map without = ref.forward(x, 500.0f, ctx, cross);
    double scale = 0, change = 0;
    for (size_t i = 0; i < per; ++i) {
      scale = std::max(scale, std::abs(expected.v[i]));
      change = std::max(change, std::abs(expected.v[i] - without.v[i]));
    }
    // If the conditioning changed the output by less than the 2 % tolerance, a network that
    // ignored it could still pass.
    ASSERT_GT(change, 0.05 * scale);  // the conditioning matters, well past the tolerance
    for (size_t i = 0; i < per; ++i)
      ASSERT_NEAR((*got)[b * per + i], expected.v[i], 0.02 * scale) << "batch " << b << " value " << i;
  }
}

// The SDXL UNet with its added conditioning against diffusers' forward pass written in PyTorch
// (tests/local_image/torch_unet.py) on the same half-precision weights: agreement within 1 % of the
// output's largest value. The attention blocks are 128 channels wide, two heads of 64, so the head
// layout is compared too (one head would hide a swap of two).
TEST(UNet, SdxlAgreesWithThePyTorchReference) {
  // The reference needs a Python with PyTorch. Where there is none, the test is skipped, not
  // failed.
  if (!qm::test::torch_python()) GTEST_SKIP() << qm::test::kNoTorch;
  qm::test::TempDir dir("qm-image-unet-torch");
  const int64_t cross = 16, positions = 5, side = 8, batch = 2, pooled = 8;
  TensorSet weights = tiny_unet(cross, false, true, 128);
  weights.linear("add_embedding.linear_1", pooled + 6 * kSizeFeatureWidth, kTimeWidth);
  weights.linear("add_embedding.linear_2", kTimeWidth, kTimeWidth);
  weights.write(dir / "unet.safetensors");
  auto unet = UNet::load(dir / "unet.safetensors", 4, side, false);
  ASSERT_TRUE(unet.ok()) << unet.message();

  std::mt19937 gen(17);
  std::normal_distribution<float> normal;
  std::vector<float> sample(static_cast<size_t>(side * side * 4 * batch)), context(static_cast<size_t>(cross * positions * batch)),
      text(static_cast<size_t>(pooled * batch));
  for (auto& v : sample) v = normal(gen);
  for (auto& v : context) v = normal(gen);
  for (auto& v : text) v = normal(gen);
  // These pairs must stay equal to the text "512,512;64,48" handed to the script below, and the
  // timestep 801 likewise appears in both calls.
  const int64_t sizes[2][2] = {{512, 512}, {64, 48}};
  std::vector<float> added;
  for (int64_t b = 0; b < batch; ++b) {
    // Takes the 8 pooled values of picture b from the shared buffer without copying them.
    const auto one = sdxl_added_conditioning(std::span(text).subspan(static_cast<size_t>(b * pooled), pooled),
                                             sizes[b][0], sizes[b][1]);
    added.insert(added.end(), one.begin(), one.end());
  }
  auto got = unet->forward(sample, batch, 801.0f, context, positions, added);
  ASSERT_TRUE(got.ok()) << got.message();

  // The script gets its inputs as files of raw floats, so both sides compute from exactly the same
  // numbers.
  qm::test::write_floats(dir / "sample.f32", sample);
  qm::test::write_floats(dir / "context.f32", context);
  qm::test::write_floats(dir / "pooled.f32", text);
  ASSERT_TRUE(qm::test::run_torch_script(
      "local_image/torch_unet.py",
      {(dir / "unet.safetensors").string(), (dir / "sample.f32").string(), std::to_string(batch), std::to_string(side),
       (dir / "context.f32").string(), std::to_string(positions), std::to_string(cross), "801",
       (dir / "pooled.f32").string(), std::to_string(pooled), "512,512;64,48", (dir / "out.f32").string(), "0"},
      dir / "log.txt"))
      << qm::test::read_log(dir / "log.txt");
  const auto want = qm::test::read_floats(dir / "out.f32");
  // The sizes are compared before the values, since the loop below indexes both buffers by the
  // same i.
  ASSERT_EQ(want.size(), got->size());
  double scale = 0;
  for (float v : want) scale = std::max(scale, static_cast<double>(std::abs(v)));
  ASSERT_GT(scale, 0.0);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*got)[i], want[i], 0.01 * scale) << i;
}

// Stable Diffusion 1.5's layout (1x1 convolution projections, eight heads, no added conditioning)
// against the same PyTorch forward pass.
TEST(UNet, Sd15AgreesWithThePyTorchReference) {
  if (!qm::test::torch_python()) GTEST_SKIP() << qm::test::kNoTorch;
  qm::test::TempDir dir("qm-image-unet15-torch");
  const int64_t cross = 16, positions = 4, side = 8, batch = 2;
  // The helper keeps the default 64 channels, and true selects the convolution form of the
  // projections.
  write_unet(dir / "unet.safetensors", cross, true);
  auto unet = UNet::load(dir / "unet.safetensors", 4, side, true);
  ASSERT_TRUE(unet.ok()) << unet.message();
  // The file has no add_embedding tensors, so the reported width is 0 and forward is called
  // without conditioning.
  EXPECT_EQ(unet->added_width(), 0);
  std::mt19937 gen(23);
  std::normal_distribution<float> normal;
  std::vector<float> sample(static_cast<size_t>(side * side * 4 * batch)), context(static_cast<size_t>(cross * positions * batch));
  for (auto& v : sample) v = normal(gen);
  for (auto& v : context) v = normal(gen);
  auto got = unet->forward(sample, batch, 41.0f, context, positions);
  ASSERT_TRUE(got.ok()) << got.message();
  qm::test::write_floats(dir / "sample.f32", sample);
  qm::test::write_floats(dir / "context.f32", context);
  // The places that held the pooled file, its width and the sizes in the SDXL call are filled with
  // "-", "0" and "-" here. The arguments go by position, so they can't simply be left out.
  ASSERT_TRUE(qm::test::run_torch_script(
      "local_image/torch_unet.py",
      {(dir / "unet.safetensors").string(), (dir / "sample.f32").string(), std::to_string(batch), std::to_string(side),
       (dir / "context.f32").string(), std::to_string(positions), std::to_string(cross), "41", "-", "0", "-",
       (dir / "out.f32").string(), "1"},
      dir / "log.txt"))
      << qm::test::read_log(dir / "log.txt");
  const auto want = qm::test::read_floats(dir / "out.f32");
  ASSERT_EQ(want.size(), got->size());
  double scale = 0;
  for (float v : want) scale = std::max(scale, static_cast<double>(std::abs(v)));
  ASSERT_GT(scale, 0.0);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*got)[i], want[i], 0.01 * scale) << i;
}

TEST(Vae, MatchesAPlainReference) {
  qm::test::TempDir dir("qm-image-vae");
  const TensorSet weights = tiny_vae(false);
  TensorSet copy = weights;
  copy.write(dir / "vae.safetensors");
  auto vae = Vae::load(dir / "vae.safetensors", 4);
  ASSERT_TRUE(vae.ok()) << vae.message();
  // Three doublings enlarge each side by 2 * 2 * 2 = 8.
  EXPECT_EQ(vae->scale(), 8);

  // A side of 3 becomes 24, which gives the 3 * 24 * 24 = 1728 values checked below.
  const int64_t side = 3;
  std::mt19937 gen(9);
  std::normal_distribution<float> normal;
  std::vector<float> latents(static_cast<size_t>(side * side * 4));
  for (auto& v : latents) v = normal(gen);
  auto got = vae->decode(latents, side);
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(got->size(), static_cast<size_t>(3 * 24 * 24));

  Map z(4, side, side);
  for (size_t i = 0; i < latents.size(); ++i) z.v[i] = latents[i];
  const Map expected = Reference(weights).decode(z);
  // The bound is absolute here, unlike the relative one used for the UNet.
  for (size_t i = 0; i < expected.v.size(); ++i) ASSERT_NEAR((*got)[i], expected.v[i], 1e-3) << i;
  // A side of 4 would need 4 * 4 * 4 = 64 latents, but the buffer holds 36, so the call is
  // refused.
  EXPECT_FALSE(vae->decode(latents, side + 1).ok());
}

// The same decoder against the autoencoder written in PyTorch from its published description
// (torch_vae.py), with both attention name sets: every value within 1e-3.
TEST(Vae, AgreesWithThePyTorchReference) {
  if (!qm::test::torch_python()) GTEST_SKIP() << qm::test::kNoTorch;
  qm::test::TempDir dir("qm-image-vae-torch");
  const int64_t side = 4;
  std::mt19937 gen(21);
  std::normal_distribution<float> normal;
  std::vector<float> latents(static_cast<size_t>(side * side * 4));
  for (auto& v : latents) v = normal(gen);
  qm::test::write_floats(dir / "latents.f32", latents);
  // Both rounds decode the same latents, and each writes and loads the weights file afresh under
  // the same path. The values in the two files are equal, so only the attention names differ
  // between the rounds.
  for (bool old_names : {false, true}) {
    write_vae(dir / "vae.safetensors", old_names);
    auto vae = Vae::load(dir / "vae.safetensors", 4);
    ASSERT_TRUE(vae.ok()) << vae.message();
    auto got = vae->decode(latents, side);
    ASSERT_TRUE(got.ok()) << got.message();
    ASSERT_TRUE(qm::test::run_torch_script("local_image/torch_vae.py",
                                           {(dir / "vae.safetensors").string(), (dir / "latents.f32").string(), "4",
                                            std::to_string(side), (dir / "out.f32").string()},
                                           dir / "log.txt"))
        << qm::test::read_log(dir / "log.txt");
    const auto want = qm::test::read_floats(dir / "out.f32");
    ASSERT_EQ(got->size(), want.size());
    // The message gives the name set as 0 or 1 before the index, which shows which round failed.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*got)[i], want[i], 1e-3) << old_names << " " << i;
  }
}

}  // namespace
}  // namespace qm::local_image
