/*
 * Turns audio codes into samples with a ggml graph. Building reads the kernel shapes from the
 * weights, folds weight norms into plain kernels, and derives along the way the samples per frame
 * and the context a frame needs. Decoding checks the codes, cuts them into chunks widened by that
 * context, runs one graph per chunk and keeps just the middle samples. The two halves depend on
 * each other: a change to the layers run in the graph must be matched in the context computed
 * while building, or chunk borders become audible.
 */
#include "local_tts/dac.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace qm::local_tts {

ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, ggml_tensor* alpha, ggml_tensor* inv_alpha) {
  // The per-channel alpha is the second operand because ggml repeats the second operand over the
  // first; here its single time step is spread over the T steps of x.
  ggml_tensor* s = ggml_sqr(ctx, ggml_sin(ctx, ggml_mul(ctx, x, alpha)));
  return ggml_add(ctx, x, ggml_mul(ctx, s, inv_alpha));
}

namespace {
// The tensor that carries a kernel's shape: the plain weight, or the direction of a weight norm in
// either of the two ways it is stored.
std::string kernel_tensor(const nn::Weights& weights, const std::string& base) {
  // Plain weight and direction tensor have the same shape, so the caller can read sizes from
  // either before anything is folded.
  if (weights.has(base + ".weight")) return base + ".weight";
  if (weights.has(base + ".weight_v")) return base + ".weight_v";
  return base + ".parametrizations.weight.original1";
}
}  // namespace

// Rows lie one after the other in v, with one g per row. For g = 10 and a row (3, 4) the sum is
// 25, the norm 5 and the scale 2, which gives (6, 8).
std::vector<float> fold_weight_norm(const std::vector<float>& g, const std::vector<float>& v, int64_t rows) {
  std::vector<float> w(v.size());
  // Guards the division when there are no rows; the loop below then does nothing.
  const size_t per_row = rows > 0 ? v.size() / static_cast<size_t>(rows) : 0;
  for (int64_t r = 0; r < rows; ++r) {
    double sum = 0;
    for (size_t i = 0; i < per_row; ++i) sum += double{v[r * per_row + i]} * v[r * per_row + i];
    const double scale = g[static_cast<size_t>(r)] / std::sqrt(sum);
    for (size_t i = 0; i < per_row; ++i) w[r * per_row + i] = static_cast<float>(v[r * per_row + i] * scale);
  }
  return w;
}

// Loads a kernel and its bias, folding a weight norm if the kernel is stored as one. The kernel
// width comes from the tensor itself, while both channel counts must match what the caller
// expects.
Result<DacDecoder::Conv> DacDecoder::conv(nn::Weights& weights, const std::string& base, int64_t out, int64_t in,
                                          bool transposed) {
  // Transposed kernels are stored with the input channels first, ordinary ones with the output
  // channels first.
  const int64_t d0 = transposed ? in : out;
  const int64_t d1 = transposed ? out : in;
  Conv c;
  c.out = out;
  std::string g_name, v_name;
  if (weights.has(base + ".weight")) {
    QM_TRY(std::vector<int64_t> shape, weights.shape(base + ".weight"));
    if (shape.size() != 3) return fail("tensor " + base + ".weight is not a convolution kernel");
    c.k = shape[2];
    QM_TRY(c.w, weights.get(base + ".weight", {d0, d1, c.k}));
  } else {
    if (weights.has(base + ".weight_v")) {
      g_name = base + ".weight_g";
      v_name = base + ".weight_v";
    } else {
      g_name = base + ".parametrizations.weight.original0";
      v_name = base + ".parametrizations.weight.original1";
    }
    QM_TRY(std::vector<int64_t> shape, weights.shape(v_name));
    if (shape.size() != 3) return fail("tensor " + v_name + " is not a convolution kernel");
    c.k = shape[2];
    QM_TRY(std::vector<float> v, weights.values(v_name, {d0, d1, c.k}));
    // One magnitude per entry of the first axis, which for a transposed kernel means per input
    // channel.
    QM_TRY(std::vector<float> g, weights.values(g_name, {d0, 1, 1}));
    c.w = weights.make(fold_weight_norm(g, v, d0), {d0, d1, c.k});
  }
  if (c.k <= 0) return fail("tensor " + base + " has an empty kernel");
  QM_TRY(c.b, weights.get(base + ".bias", {out}));
  return c;
}

// Computes the reciprocal once at load time, so that the graph multiplies instead of dividing.
Result<DacDecoder::Snake> DacDecoder::snake_of(nn::Weights& weights, const std::string& name, int64_t channels) {
  QM_TRY(std::vector<float> alpha, weights.values(name, {1, channels, 1}));
  std::vector<float> inv(alpha.size());
  // The small term keeps the reciprocal finite for alpha = 0; the sine is then 0 as well, and the
  // activation passes x through unchanged.
  for (size_t i = 0; i < alpha.size(); ++i) inv[i] = 1.0f / (alpha[i] + 1e-9f);
  Snake s;
  s.alpha = weights.make(std::move(alpha), {channels, 1});
  s.inv = weights.make(std::move(inv), {channels, 1});
  return s;
}

// Walks the layers in the order the signal takes, since the channel count and sample rate of one
// stage are needed to check and measure the next.
Result<DacDecoder> DacDecoder::build(const CodecConfig& config, uint32_t codebooks, nn::Weights& weights,
                                     const std::string& prefix) {
  DacDecoder d;
  d.config_ = config;
  const int64_t latent = config.latent_dim;
  if (latent == 0 || config.codebook_size == 0 || codebooks == 0) return fail("the audio codec's sizes must not be zero");
  if (codebooks > config.num_codebooks)
    return fail("the decoder uses " + std::to_string(codebooks) + " codebooks but the audio codec has " +
                std::to_string(config.num_codebooks));

  for (uint32_t i = 0; i < codebooks; ++i) {
    const std::string q = prefix + "quantizer.quantizers." + std::to_string(i) + ".";
    QM_TRY(std::vector<int64_t> shape, weights.shape(q + "codebook.weight"));
    if (shape.size() != 2 || shape[0] != config.codebook_size || shape[1] <= 0)
      return fail("tensor " + q + "codebook.weight does not match the codebook size");
    Quantizer quantizer;
    QM_TRY(quantizer.codebook, weights.get(q + "codebook.weight", {shape[0], shape[1]}));
    QM_TRY(Conv proj, conv(weights, q + "out_proj", latent, shape[1], false));
    // decode_span applies this projection as a matrix product per frame, which equals the
    // convolution only for a kernel of width 1.
    if (proj.k != 1) return fail("tensor " + q + "out_proj is not a 1-wide kernel");
    quantizer.proj_w = proj.w;
    quantizer.proj_b = proj.b;
    d.quantizers_.push_back(quantizer);
  }

  const std::string dec = prefix + "decoder.model.";
  QM_TRY(std::vector<int64_t> first_shape, weights.shape(kernel_tensor(weights, dec + "0")));
  if (first_shape.size() != 3 || first_shape[0] <= 0) return fail("tensor " + dec + "0 is not a convolution kernel");
  // The configuration does not give the decoder's width, so it is taken from the first kernel's
  // output axis.
  int64_t channels = first_shape[0];
  QM_TRY(d.first_, conv(weights, dec + "0", channels, latent, false));

  // frames of context: each kernel reaches (k - 1) * dilation / 2 samples at its own rate
  double reach = (d.first_.k - 1) / 2.0;
  // Samples per frame at the current stage. Reach is counted in frames, so a distance in samples
  // is divided by this.
  uint64_t rate = 1;
  size_t j = 1;
  // The number of blocks is not configured: the loop stops at the first index without a block's
  // alpha, and j then names the closing snake, with the last convolution at j + 1.
  for (; weights.has(dec + std::to_string(j) + ".block.0.alpha"); ++j) {
    const std::string b = dec + std::to_string(j) + ".block.";
    Block block;
    QM_TRY(block.snake, snake_of(weights, b + "0.alpha", channels));
    const std::string up = b + "1";
    const std::string up_v = kernel_tensor(weights, up);
    QM_TRY(std::vector<int64_t> up_shape, weights.shape(up_v));
    // The stride is taken as half the kernel, so the width must be even and at least 2.
    if (up_shape.size() != 3 || up_shape[0] != channels || up_shape[1] <= 0 || up_shape[2] < 2 || up_shape[2] % 2 != 0)
      return fail("tensor " + up_v + " is not an upsampling kernel");
    const int64_t out = up_shape[1];
    QM_TRY(block.up, conv(weights, up, out, channels, true));
    // A kernel of 16 gives stride 8, and decode_span pads by (8 + 1) / 2 = 4. The usual length
    // rule then yields (T - 1) * 8 - 2 * 4 + 16 = 8T samples.
    block.stride = static_cast<int>(block.up.k / 2);
    // Must come before the rate is multiplied, because this kernel's reach is counted in steps of
    // its input. With the width twice the stride, it adds 2 such steps.
    reach += std::ceil(static_cast<double>(block.up.k) / block.stride) / static_cast<double>(rate);
    rate *= static_cast<uint64_t>(block.stride);
    // Bounds the product so that it fits the 32-bit hop_.
    if (rate > (1u << 20)) return fail("the audio codec upsamples too far");
    // The dilations are fixed here, as the weights do not record them; the margin and the graph
    // both take them from the unit.
    const int dilations[3] = {1, 3, 9};
    for (int u = 0; u < 3; ++u) {
      const std::string r = b + std::to_string(u + 2) + ".block.";
      Residual& unit = block.units[u];
      QM_TRY(unit.s1, snake_of(weights, r + "0.alpha", out));
      QM_TRY(unit.c1, conv(weights, r + "1", out, out, false));
      unit.c1.dilation = dilations[u];
      // An odd kernel can be padded equally on both sides, which keeps the length so that the
      // unit's output can be added to its input.
      if (unit.c1.k % 2 == 0) return fail("tensor " + r + "1 has an even kernel");
      QM_TRY(unit.s2, snake_of(weights, r + "2.alpha", out));
      QM_TRY(unit.c2, conv(weights, r + "3", out, out, false));
      if (unit.c2.k % 2 == 0) return fail("tensor " + r + "3 has an even kernel");
      // For widths 7 and 1 with dilation 9 this is 6 * 9 / 2 + 0 = 27 samples, or 3.375 frames at
      // a rate of 8.
      reach += ((unit.c1.k - 1) * unit.c1.dilation / 2.0 + (unit.c2.k - 1) / 2.0) / static_cast<double>(rate);
    }
    channels = out;
    d.blocks_.push_back(block);
  }
  if (d.blocks_.empty()) return fail("the audio codec has no upsampling blocks");
  QM_TRY(d.last_snake_, snake_of(weights, dec + std::to_string(j) + ".alpha", channels));
  QM_TRY(d.last_, conv(weights, dec + std::to_string(j + 1), 1, channels, false));
  if (d.last_.k % 2 == 0 || d.first_.k % 2 == 0) return fail("the audio codec's outer kernels must be odd");
  reach += (d.last_.k - 1) / 2.0 / static_cast<double>(rate);
  d.hop_ = static_cast<uint32_t>(rate);
  // Rounded up to whole frames, plus one spare frame.
  d.margin_ = static_cast<uint32_t>(std::ceil(reach)) + 1;
  return d;
}

ggml_tensor* DacDecoder::run_conv(ggml_context* ctx, ggml_tensor* x, const Conv& c) const {
  return nn::conv1d_same(ctx, x, c.w, c.b, c.dilation);
}

// Decodes frames lo up to but not including hi in one graph. Samples near a cut edge lack their
// context, so decode() has to trim them.
Result<std::vector<float>> DacDecoder::decode_span(const AudioCodes& codes, uint32_t lo, uint32_t hi) const {
  const int64_t len = hi - lo;
  const uint32_t used = static_cast<uint32_t>(quantizers_.size());
  std::vector<int32_t> ids(static_cast<size_t>(len) * used);
  // Codes are stored codebook by codebook over the full length; the copy keeps that order with the
  // shorter span, so each codebook's ids form one run.
  for (uint32_t i = 0; i < used; ++i)
    for (int64_t t = 0; t < len; ++t) ids[i * len + t] = static_cast<int32_t>(codes.values[i * codes.frames + lo + t]);

  nn::Graph g;
  ggml_context* ctx = g.ctx();
  ggml_tensor* z = nullptr;
  for (uint32_t i = 0; i < used; ++i) {
    const Quantizer& q = quantizers_[i];
    ggml_tensor* e = ggml_get_rows(ctx, q.codebook, g.input_i32(ids.data() + i * len, len));  // [dim, len]
    // The kernel is [1, dim, latent] in ggml order; merging the first two axes leaves the [dim,
    // latent] matrix that a linear layer takes.
    ggml_tensor* w = ggml_reshape_2d(ctx, q.proj_w, q.proj_w->ne[0] * q.proj_w->ne[1], q.proj_w->ne[2]);
    ggml_tensor* p = nn::linear(ctx, e, w, q.proj_b);  // [latent, len]
    z = z ? ggml_add(ctx, z, p) : p;
  }
  // The convolutions want time as the first axis. A transpose is just a view with swapped strides,
  // so ggml_cont makes it contiguous.
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, z));  // [len, latent]
  x = run_conv(ctx, x, first_);
  for (const Block& b : blocks_) {
    x = snake(ctx, x, b.snake.alpha, b.snake.inv);
    x = nn::conv_transpose1d(ctx, x, b.up.w, b.up.b, b.stride, (b.stride + 1) / 2);
    for (const Residual& u : b.units) {
      ggml_tensor* y = snake(ctx, x, u.s1.alpha, u.s1.inv);
      y = run_conv(ctx, y, u.c1);
      y = snake(ctx, y, u.s2.alpha, u.s2.inv);
      y = run_conv(ctx, y, u.c2);
      x = ggml_add(ctx, x, y);
    }
  }
  x = snake(ctx, x, last_snake_.alpha, last_snake_.inv);
  // The tanh bounds the samples to -1..1.
  x = ggml_tanh(ctx, run_conv(ctx, x, last_));
  x = ggml_cont(ctx, x);
  g.expand(x);
  QM_TRY_VOID(g.compute());
  return nn::read_f32(x);
}

Result<std::vector<float>> DacDecoder::decode(const AudioCodes& codes, uint32_t chunk_frames) const {
  if (codes.codebooks != quantizers_.size())
    return fail("the codes have " + std::to_string(codes.codebooks) + " codebooks, the codec uses " +
                std::to_string(quantizers_.size()));
  // Checked for the whole input up front, since the codes become row numbers in the codebook
  // lookup.
  for (uint32_t v : codes.values)
    if (v >= config_.codebook_size) return fail("code " + std::to_string(v) + " is outside the codebook");
  std::vector<float> out;
  if (codes.frames == 0) return out;
  // With a step of zero the loop below would never advance.
  chunk_frames = std::max(chunk_frames, 1u);
  out.reserve(static_cast<size_t>(codes.frames) * hop_);
  for (uint32_t start = 0; start < codes.frames; start += chunk_frames) {
    const uint32_t end = std::min(codes.frames, start + chunk_frames);
    // Compared before subtracting because the values are unsigned and would wrap below zero.
    const uint32_t lo = start > margin_ ? start - margin_ : 0;
    const uint32_t hi = std::min(codes.frames, end + margin_);
    QM_TRY(std::vector<float> span, decode_span(codes, lo, hi));
    // With 300 frames, chunks of 128 and a margin of 20, the second chunk keeps frames 128 to 255
    // but decodes 108 to 275. It skips 20 * hop_ samples and keeps the next 128 * hop_.
    const size_t from = static_cast<size_t>(start - lo) * hop_;
    const size_t to = from + static_cast<size_t>(end - start) * hop_;
    if (span.size() < to) return fail("the audio codec gave fewer samples than expected");
    out.insert(out.end(), span.begin() + static_cast<std::ptrdiff_t>(from), span.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return out;
}

}  // namespace qm::local_tts
