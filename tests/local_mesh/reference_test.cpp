// The network against a plain, loop-by-loop rendering of its wiring on the same tiny weights: the
// three planes and the field must agree, so a wrong axis order, head split or half of the gated
// feed-forward in the tensor graphs cannot pass unnoticed.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "local_mesh/fixture.h"
#include "local_mesh/mesh_engine.h"
#include "support/temp_dir.h"

namespace qm::local_mesh {
namespace {

using Matrix = std::vector<float>;  // row-major, rows × cols given beside it

// Holds every tensor as a flat float array under its checkpoint name, and each method finds its
// weights by name prefix. Sums run in double and are rounded to float once per output value, which
// keeps the rendering's own rounding well below the tolerances used further down.
struct Reference {
  std::map<std::string, std::vector<float>> w;

  // map::at throws on an unknown name, so a misspelled tensor stops the test instead of being
  // computed from an empty array.
  const std::vector<float>& at(const std::string& name) const { return w.at(name); }

  // x: n × in; W: out × in.
  Matrix linear(const Matrix& x, size_t n, size_t in, const std::string& prefix, size_t out, bool bias = true) const {
    const auto& W = at(prefix + ".weight");
    Matrix y(n * out, 0.0f);
    for (size_t r = 0; r < n; ++r)
      for (size_t o = 0; o < out; ++o) {
        // Without a bias the ".bias" name is never looked up, so layers that have no such tensor
        // can use this method too.
        double sum = bias ? at(prefix + ".bias")[o] : 0.0;
        for (size_t i = 0; i < in; ++i) sum += double(x[r * in + i]) * W[o * in + i];
        y[r * out + o] = static_cast<float>(sum);
      }
    return y;
  }
  Matrix layer_norm(const Matrix& x, size_t n, size_t width, const std::string& prefix, double eps) const {
    Matrix y(x.size());
    const auto& g = at(prefix + ".weight");
    const auto& b = at(prefix + ".bias");
    for (size_t r = 0; r < n; ++r) {
      // The variance is divided by width, not width - 1, and eps is added under the square root.
      // The encoder passes 1e-12 and the backbone blocks 1e-5.
      double mean = 0, var = 0;
      for (size_t i = 0; i < width; ++i) mean += x[r * width + i];
      mean /= double(width);
      for (size_t i = 0; i < width; ++i) var += (x[r * width + i] - mean) * (x[r * width + i] - mean);
      var /= double(width);
      for (size_t i = 0; i < width; ++i)
        y[r * width + i] = static_cast<float>((x[r * width + i] - mean) / std::sqrt(var + eps) * g[i] + b[i]);
    }
    return y;
  }
  // Self-attention passes the same matrix as xq and xkv; cross-attention passes the image tokens
  // as xkv, with their own row count and width. Heads are 64 columns wide, so inner must be a
  // multiple of 64: 128 gives two heads, over columns 0 to 63 and 64 to 127.
  Matrix attention(const Matrix& xq, size_t nq, size_t dq, const Matrix& xkv, size_t nk, size_t dkv,
                   const std::string& q, const std::string& k, const std::string& v, const std::string& out, size_t inner,
                   bool bias) const {
    const Matrix Q = linear(xq, nq, dq, q, inner, bias), K = linear(xkv, nk, dkv, k, inner, bias),
                 V = linear(xkv, nk, dkv, v, inner, bias);
    Matrix joined(nq * inner, 0.0f);
    std::vector<double> scores(nk);
    for (size_t h = 0; h < inner / 64; ++h)
      for (size_t i = 0; i < nq; ++i) {
        // The largest score is subtracted before exp, so the largest term is exactly 1 and nothing
        // overflows. Scores of 800 and 799 become 1 and about 0.37, while exp(800) would not fit a
        // double.
        double top = -1e300;
        for (size_t j = 0; j < nk; ++j) {
          double s = 0;
          for (size_t d = 0; d < 64; ++d) s += double(Q[i * inner + h * 64 + d]) * K[j * inner + h * 64 + d];
          // 0.125 is 1 / sqrt(64), the scaling for heads of 64 columns.
          scores[j] = s * 0.125;
          top = std::max(top, scores[j]);
        }
        double total = 0;
        // Each score is replaced by its exponential while the total is summed; the loop below
        // divides by that total.
        for (auto& s : scores) total += (s = std::exp(s - top));
        for (size_t d = 0; d < 64; ++d) {
          double acc = 0;
          for (size_t j = 0; j < nk; ++j) acc += scores[j] / total * V[j * inner + h * 64 + d];
          joined[i * inner + h * 64 + d] = static_cast<float>(acc);
        }
      }
    // The output projection uses the default bias = true, whatever `bias` says about the query,
    // key and value projections.
    return linear(joined, nq, inner, out, inner);
  }
  // The exact form with erf, not the tanh approximation: gelu(1) is about 0.8413.
  static float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }
};

// The residual step: adds b onto a in place, so b needs at least as many values as a.
void add_to(Matrix& a, const Matrix& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
}

TEST(MeshReference, PlanesAndFieldMatchAPlainRendering) {
  test::TinyOptions o;
  // With two layers and two blocks, the second of each works on the first one's output, so the
  // per-layer name prefixes and the residual sums are exercised as well.
  o.encoder_layers = 2;
  o.blocks = 2;
  o.enc = 128;  // two encoder heads
  const auto tensors = test::tiny_mesh_weights(o);
  qm::test::TempDir dir("qm-mesh-ref");
  test::write_checkpoint(dir / "model.ckpt", tensors);
  auto engine = load_mesh_engine(dir / "model.ckpt");
  ASSERT_TRUE(engine) << engine.message();
  Reference ref;
  for (const auto& t : tensors) ref.w[t.name] = t.values;

  std::vector<float> picture(3 * 512 * 512);
  // A repeatable noise picture stored channel by channel, with values from 0 to 1. For i = 1 the
  // shift gives 20737779, which is 243 modulo 256, so the value is about 0.953.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<float>((i * 2654435761u >> 7) % 256) / 255.0f;
  std::atomic<bool> cancel{false};
  auto planes = encode_triplanes(*engine, picture, cancel, [](std::string_view, float) {});
  ASSERT_TRUE(planes) << planes.message();

  // T is the class token plus 32 × 32 patches; N is three planes of 32 × 32 tokens.
  const size_t C = o.enc, Cb = o.tokens, D = o.inner, Cp = o.plane, T = 1025, N = 3072;
  const std::string e = "image_tokenizer.model.";
  const float mean[3] = {0.485f, 0.456f, 0.406f}, stdev[3] = {0.229f, 0.224f, 0.225f};
  // Patch embedding.
  Matrix x(T * C);
  {
    const auto& W = ref.at(e + "embeddings.patch_embeddings.projection.weight");
    const auto& b = ref.at(e + "embeddings.patch_embeddings.projection.bias");
    for (size_t py = 0; py < 32; ++py)
      for (size_t px = 0; px < 32; ++px)
        for (size_t c = 0; c < C; ++c) {
          double sum = b[c];
          for (size_t ci = 0; ci < 3; ++ci)
            for (size_t ky = 0; ky < 16; ++ky)
              for (size_t kx = 0; kx < 16; ++kx) {
                // Channel, then row, then column: ci = 1, py = 2, ky = 3, px = 4, kx = 5 reads
                // (512 + 35) * 512 + 69 = 280133.
                const float v = (picture[(ci * 512 + py * 16 + ky) * 512 + px * 16 + kx] - mean[ci]) / stdev[ci];
                sum += double(W[((c * 3 + ci) * 16 + ky) * 16 + kx]) * v;
              }
          const size_t p = py * 32 + px;
          // Row 0 is kept for the class token, so patch p lands in row p + 1. The engine's
          // position table has no entry for that token and is indexed by p alone; it is taken as
          // given here.
          x[(1 + p) * C + c] = static_cast<float>(sum) + engine->position_table[p * C + c];
        }
    const auto& cls = ref.at(e + "embeddings.cls_token");
    const auto& pos = ref.at(e + "embeddings.position_embeddings");
    for (size_t c = 0; c < C; ++c) x[c] = cls[c] + pos[c];
  }
  for (int i = 0; i < o.encoder_layers; ++i) {
    const std::string p = e + "encoder.layer." + std::to_string(i) + ".";
    // Normalisation comes before attention, and the result is added to the x that was not
    // normalised. The feed-forward half then normalises the updated x.
    const Matrix n1 = ref.layer_norm(x, T, C, p + "layernorm_before", 1e-12);
    add_to(x, ref.attention(n1, T, C, n1, T, C, p + "attention.attention.query", p + "attention.attention.key",
                            p + "attention.attention.value", p + "attention.output.dense", C, true));
    Matrix mid = ref.linear(ref.layer_norm(x, T, C, p + "layernorm_after", 1e-12), T, C, p + "intermediate.dense", 2 * C);
    for (auto& v : mid) v = Reference::gelu(v);
    add_to(x, ref.linear(mid, T, 2 * C, p + "output.dense", C));
  }
  // These normalised tokens, class token included, are the keys and values of the cross-attention
  // in every block.
  const Matrix image = ref.layer_norm(x, T, C, e + "layernorm", 1e-12);

  // Triplane tokens, group norm, backbone.
  const auto& emb = ref.at("tokenizer.embeddings");
  // The three planes lie side by side along N: token t of plane p is column p * 1024 + t. R stays
  // unchanged because it is added back before the upsampling.
  Matrix R(Cb * N);  // Cb × N
  for (size_t p = 0; p < 3; ++p)
    for (size_t c = 0; c < Cb; ++c)
      for (size_t t = 0; t < 1024; ++t) R[c * N + p * 1024 + t] = emb[(p * Cb + c) * 1024 + t];
  Matrix rows(N * Cb);  // N × Cb, normalised
  {
    // Each group takes Cb / 32 neighbouring channels and shares one mean and variance over the
    // tokens of all three planes. Gain and bias remain per channel, and the result is transposed
    // to one row per token.
    const size_t per = Cb / 32;
    const auto& g = ref.at("backbone.norm.weight");
    const auto& b = ref.at("backbone.norm.bias");
    for (size_t group = 0; group < 32; ++group) {
      double m = 0, v = 0;
      for (size_t c = group * per; c < (group + 1) * per; ++c)
        for (size_t t = 0; t < N; ++t) m += R[c * N + t];
      m /= double(per * N);
      for (size_t c = group * per; c < (group + 1) * per; ++c)
        for (size_t t = 0; t < N; ++t) v += (R[c * N + t] - m) * (R[c * N + t] - m);
      v /= double(per * N);
      for (size_t c = group * per; c < (group + 1) * per; ++c)
        for (size_t t = 0; t < N; ++t)
          rows[t * Cb + c] = static_cast<float>((R[c * N + t] - m) / std::sqrt(v + 1e-6) * g[c] + b[c]);
    }
  }
  Matrix h = ref.linear(rows, N, Cb, "backbone.proj_in", D);
  for (int i = 0; i < o.blocks; ++i) {
    const std::string p = "backbone.transformer_blocks." + std::to_string(i) + ".";
    const Matrix n1 = ref.layer_norm(h, N, D, p + "norm1", 1e-5);
    add_to(h, ref.attention(n1, N, D, n1, N, D, p + "attn1.to_q", p + "attn1.to_k", p + "attn1.to_v", p + "attn1.to_out.0", D,
                            false));
    // The queries come from the N plane tokens and the keys and values from the T image tokens, so
    // the scores form an N × T table.
    const Matrix n2 = ref.layer_norm(h, N, D, p + "norm2", 1e-5);
    add_to(h, ref.attention(n2, N, D, image, T, C, p + "attn2.to_q", p + "attn2.to_k", p + "attn2.to_v",
                            p + "attn2.to_out.0", D, false));
    const Matrix y = ref.linear(ref.layer_norm(h, N, D, p + "norm3", 1e-5), N, D, p + "ff.net.0.proj", 4 * D);
    Matrix gated(N * 2 * D);
    // The first 2 * D columns are the values and the last 2 * D the gate. Only the gate goes
    // through GELU, so swapping the halves changes the result.
    for (size_t t = 0; t < N; ++t)
      for (size_t j = 0; j < 2 * D; ++j) gated[t * 2 * D + j] = y[t * 4 * D + j] * Reference::gelu(y[t * 4 * D + 2 * D + j]);
    add_to(h, ref.linear(gated, N, 2 * D, p + "ff.net.2", D));
  }
  const Matrix out = ref.linear(h, N, D, "backbone.proj_out", Cb);  // N × Cb
  const auto& up = ref.at("post_processor.upsample.weight");
  const auto& up_b = ref.at("post_processor.upsample.bias");
  // `scale` is the largest expected magnitude, which makes the tolerance relative to the size of
  // the plane values.
  double worst = 0, scale = 0;
  for (size_t p = 0; p < 3; ++p)
    for (size_t r = 0; r < 32; ++r)
      for (size_t col = 0; col < 32; ++col)
        for (size_t ky = 0; ky < 2; ++ky)
          for (size_t kx = 0; kx < 2; ++kx)
            for (size_t k = 0; k < Cp; ++k) {
              double sum = up_b[k];
              const size_t t = p * 1024 + r * 32 + col;
              // The kernel and the stride are both 2, so the blocks don't overlap and each texel
              // depends on one token. This weight has the input channel first, unlike the patch
              // projection.
              for (size_t c = 0; c < Cb; ++c) sum += double(out[t * Cb + c] + R[c * N + t]) * up[((c * Cp + k) * 2 + ky) * 2 + kx];
              // Token row 5, column 7 with ky = 1, kx = 0 writes texel 11 * 64 + 14 = 718.
              const size_t texel = (2 * r + ky) * 64 + 2 * col + kx;
              worst = std::max(worst, std::fabs(sum - planes->planes[p][texel * Cp + k]));
              scale = std::max(scale, std::fabs(sum));
            }
  EXPECT_LT(worst, 1e-3 * scale) << "largest value " << scale;

  // The field at a few points, from the engine's own planes.
  const std::vector<float> points = {0.0f, 0.0f, 0.0f, 0.3f, -0.6f, 0.8f, -0.87f, 0.5f, 0.1f};
  auto field = decode_field(*engine, *planes, points);
  ASSERT_TRUE(field) << field.message();
  for (size_t n = 0; n < 3; ++n) {
    const float c[3] = {points[n * 3] / 0.87f, points[n * 3 + 1] / 0.87f, points[n * 3 + 2] / 0.87f};
    // The first axis of a pair runs along a plane's columns and the second along its rows.
    const std::pair<int, int> axes[3] = {{0, 1}, {0, 2}, {1, 2}};
    Matrix feat(3 * Cp, 0.0f);
    for (size_t p = 0; p < 3; ++p) {
      // Maps -1..1 to texel centres: -1 gives -0.5, 0 gives 31.5 and 1 gives 63.5.
      const float pu = ((c[axes[p].first] + 1) * 64 - 1) / 2, pv = ((c[axes[p].second] + 1) * 64 - 1) / 2;
      for (int dv = 0; dv < 2; ++dv)
        for (int du = 0; du < 2; ++du) {
          const int cu = int(std::floor(pu)) + du, cv = int(std::floor(pv)) + dv;
          // Texels outside the plane count as zero and the other weights are not rescaled. The
          // point with x = -0.87 has pu = -0.5, so column -1 is skipped and column 0 keeps weight
          // 0.5.
          if (cu < 0 || cu > 63 || cv < 0 || cv > 63) continue;
          const float wgt = (du ? pu - std::floor(pu) : 1 - (pu - std::floor(pu))) * (dv ? pv - std::floor(pv) : 1 - (pv - std::floor(pv)));
          for (size_t k = 0; k < Cp; ++k) feat[p * Cp + k] += wgt * planes->planes[p][(cv * 64 + cu) * Cp + k];
        }
    }
    Matrix hidden = feat;
    size_t in = 3 * Cp;
    // The linear layers carry even numbers, 0 to 16, each followed by v * sigmoid(v). Only the
    // first takes the joined features of the three planes; layer 18 has no activation of this
    // kind.
    for (int j = 0; j <= 16; j += 2) {
      hidden = ref.linear(hidden, 1, in, "decoder.layers." + std::to_string(j), o.hidden);
      for (auto& v : hidden) v = v / (1.0f + std::exp(-v));
      in = o.hidden;
    }
    const Matrix last = ref.linear(hidden, 1, in, "decoder.layers.18", 4);
    // Density is an exponential, so its tolerance is relative; colour passes through a sigmoid
    // into 0..1 and gets an absolute one.
    EXPECT_NEAR(field->density[n], std::exp(last[0] - 1), 1e-4 * std::exp(last[0] - 1)) << n;
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(field->colour[n * 3 + k], 1 / (1 + std::exp(-last[1 + k])), 1e-5) << n;
  }
}

}  // namespace
}  // namespace qm::local_mesh
