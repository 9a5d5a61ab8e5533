// The shared ggml layers against plain loops written from their definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "ggml_kit/ggml_kit.h"

namespace qm::nn {
namespace {

// Runs the ggml layers on small inputs and compares them with references worked out by plain
// loops, formulas or hand-made numbers. A layer test creates its inputs in a Graph, calls the
// layer, expands the result into the graph and computes it; only then does read_f32 have values to
// return. Random inputs come from fixed seeds, so a failure can be repeated. The last two tests
// need no Graph: they cover the text form of shapes and the refusal of weights that are not
// finite.
std::vector<float> random_values(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// The size assertion leaves only this helper, before the loop could index past the shorter vector;
// the calling test goes on. The tolerance is absolute, and a NaN in either vector fails it.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << what << " at " << i;
}

TEST(Attention, GroupedHeadsWithBiasAndCausalMask) {
  // Four query heads share two key/value heads: heads 0 and 1 use the first, heads 2 and 3 the
  // second.
  const int64_t hd = 3, heads = 4, kv_heads = 2, n_q = 2, n_k = 5;
  const float scale = 0.5f;
  const auto q = random_values(hd * heads * n_q, 1);
  const auto k = random_values(hd * kv_heads * n_k, 2);
  const auto v = random_values(hd * kv_heads * n_k, 3);
  const auto bias = random_values(n_k * n_q * heads, 4);
  // A past of -1 turns the causal mask off. With 3, query i sees keys up to i + 3, so query 0
  // loses key 4 and query 1 still sees all five.
  for (int past : {-1, 3}) {
    for (bool with_bias : {false, true}) {
      Graph g;
      ggml_tensor* out = attention(g.ctx(), g.input_f32(q.data(), {hd * heads, n_q}),
                                   g.input_f32(k.data(), {hd * kv_heads, n_k}),
                                   g.input_f32(v.data(), {hd * kv_heads, n_k}), hd, heads, kv_heads, scale,
                                   with_bias ? g.input_f32(bias.data(), {n_k, n_q, heads}) : nullptr, past);
      out = ggml_cont(g.ctx(), out);
      g.expand(out);
      ASSERT_TRUE(g.compute().ok());

      std::vector<float> want(hd * heads * n_q, 0.0f);
      for (int64_t h = 0; h < heads; ++h) {
        const int64_t kvh = h / (heads / kv_heads);
        for (int64_t i = 0; i < n_q; ++i) {
          std::vector<double> s(n_k);
          double max = -INFINITY;
          for (int64_t j = 0; j < n_k; ++j) {
            double dot = 0;
            // The first ggml dimension varies fastest, so a query value sits at position, then
            // head, then feature: position 1, head 2, feature 1 is 12 + 6 + 1 = 19.
            for (int64_t d = 0; d < hd; ++d) dot += q[i * hd * heads + h * hd + d] * k[j * hd * kv_heads + kvh * hd + d];
            s[j] = dot * scale + (with_bias ? bias[(h * n_q + i) * n_k + j] : 0.0);
            // Minus infinity becomes a weight of exactly 0 after the exponential. Key 0 is never
            // masked, so max stays finite.
            if (past >= 0 && j > i + past) s[j] = -INFINITY;
            max = std::max(max, s[j]);
          }
          double sum = 0;
          // The softmax: subtracting max makes the largest term exp(0) = 1, which prevents
          // overflow and keeps sum at least 1. The assignment also replaces each score by its
          // weight, which the next loop reads.
          for (double& x : s) sum += (x = std::exp(x - max));
          for (int64_t d = 0; d < hd; ++d) {
            double acc = 0;
            for (int64_t j = 0; j < n_k; ++j) acc += s[j] / sum * v[j * hd * kv_heads + kvh * hd + d];
            want[i * hd * heads + h * hd + d] = static_cast<float>(acc);
          }
        }
      }
      expect_close(read_f32(out), want, "past " + std::to_string(past) + " bias " + std::to_string(with_bias));
    }
  }
}

TEST(Attention, BatchedHeadsPlainAndCausal) {
  const int64_t hd = 4, heads = 2, dim = hd * heads, n_q = 3, n_k = 5, batch = 2;
  // The queries arrive transposed (positions first), so the layer must make them contiguous itself.
  const auto q_t = random_values(n_q * dim * batch, 5);  // [n_q, dim, batch]
  const auto k = random_values(dim * n_k * batch, 6);    // [dim, n_k, batch]
  const auto v = random_values(dim * n_k * batch, 7);
  for (bool causal : {false, true}) {
    Graph g;
    // The transpose only changes how the data is viewed, giving [dim, n_q, batch] with strides
    // that are not contiguous; this is the case the layer has to handle.
    ggml_tensor* q = ggml_transpose(g.ctx(), g.input_f32(q_t.data(), {n_q, dim, batch}));
    ggml_tensor* out = attention_batched(g.ctx(), q, g.input_f32(k.data(), {dim, n_k, batch}),
                                         g.input_f32(v.data(), {dim, n_k, batch}), static_cast<int>(heads), causal);
    out = ggml_cont(g.ctx(), out);
    g.expand(out);
    ASSERT_TRUE(g.compute().ok());

    std::vector<float> want(dim * n_q * batch, 0.0f);
    for (int64_t b = 0; b < batch; ++b) {
      for (int64_t h = 0; h < heads; ++h) {
        for (int64_t i = 0; i < n_q; ++i) {
          std::vector<double> s(n_k);
          double max = -INFINITY;
          for (int64_t j = 0; j < n_k; ++j) {
            double dot = 0;
            // q_t is indexed with the position fastest, while k has the feature fastest. For batch
            // 1, head 1, feature 2, position 1 the query index is (8 + 4 + 2) * 3 + 1 = 43.
            for (int64_t d = 0; d < hd; ++d)
              dot += q_t[(b * dim + h * hd + d) * n_q + i] * k[(b * n_k + j) * dim + h * hd + d];
            // Causal here has no past offset: query 0 sees only key 0 and query 2 sees keys 0 to
            // 2, so keys 3 and 4 go unused. The scale is 1 / sqrt(4) = 0.5, from the size of one
            // head, not of dim.
            s[j] = causal && j > i ? -INFINITY : dot / std::sqrt(static_cast<double>(hd));
            max = std::max(max, s[j]);
          }
          double sum = 0;
          for (double& x : s) sum += (x = std::exp(x - max));
          for (int64_t d = 0; d < hd; ++d) {
            double acc = 0;
            for (int64_t j = 0; j < n_k; ++j) acc += s[j] / sum * v[(b * n_k + j) * dim + h * hd + d];
            want[(b * n_q + i) * dim + h * hd + d] = static_cast<float>(acc);
          }
        }
      }
    }
    expect_close(read_f32(out), want, causal ? "causal" : "plain");
  }
}

TEST(Convolution, SameLengthWithDilation) {
  const int64_t t = 9, cin = 3, cout = 2, kk = 5;
  const auto x = random_values(t * cin, 5);
  const auto w = random_values(cout * cin * kk, 6);
  const auto b = random_values(cout, 7);
  for (int dilation : {1, 2}) {
    Graph g;
    ggml_tensor* y = conv1d_same(g.ctx(), g.input_f32(x.data(), {t, cin}), g.input_f32(w.data(), {kk, cin, cout}),
                                 g.input_f32(b.data(), {cout}), dilation);
    y = ggml_cont(g.ctx(), y);
    g.expand(y);
    ASSERT_TRUE(g.compute().ok());
    ASSERT_EQ(y->ne[0], t);
    // Half the kernel's dilated reach on each side keeps the length at t: 2 for dilation 1, 4 for
    // dilation 2.
    const int64_t pad = (kk - 1) * dilation / 2;
    std::vector<float> want(t * cout);
    for (int64_t o = 0; o < cout; ++o)
      for (int64_t s = 0; s < t; ++s) {
        double acc = b[o];
        for (int64_t i = 0; i < cin; ++i)
          for (int64_t k = 0; k < kk; ++k) {
            const int64_t at = s + k * dilation - pad;
            // Samples beyond either end count as zero. With dilation 2 and s = 0 the kernel
            // reaches -4, -2, 0, 2 and 4, and the first two add nothing. The kernel is not
            // flipped.
            if (at >= 0 && at < t) acc += w[(o * cin + i) * kk + k] * x[i * t + at];
          }
        want[o * t + s] = static_cast<float>(acc);
      }
    expect_close(read_f32(y), want, "dilation " + std::to_string(dilation));
  }
}

TEST(Convolution, TransposedUpsamplesByItsStride) {
  const int64_t t = 4, cin = 3, cout = 2;
  for (int stride : {2, 3, 8}) {
    const int64_t kk = 2 * stride;
    // Rounding up matters for odd strides: 2, 3 and 8 give paddings of 1, 2 and 4.
    const int padding = (stride + 1) / 2;
    const auto x = random_values(t * cin, 8 + stride);
    const auto w = random_values(cin * cout * kk, 9 + stride);
    const auto b = random_values(cout, 10 + stride);
    Graph g;
    ggml_tensor* y = conv_transpose1d(g.ctx(), g.input_f32(x.data(), {t, cin}),
                                      g.input_f32(w.data(), {kk, cout, cin}), g.input_f32(b.data(), {cout}), stride,
                                      padding);
    y = ggml_cont(g.ctx(), y);
    g.expand(y);
    ASSERT_TRUE(g.compute().ok());
    const int64_t t_out = t * stride;
    ASSERT_EQ(y->ne[0], t_out);
    // The untrimmed output has (t + 1) * stride samples, one stride more than t_out. For stride 3
    // that is 15 against 12: padding drops 2 at the front and the remaining 1 falls off the end.
    std::vector<double> full(static_cast<size_t>(cout * ((t - 1) * stride + kk)), 0.0);
    const int64_t full_len = (t - 1) * stride + kk;
    for (int64_t i = 0; i < cin; ++i)
      for (int64_t o = 0; o < cout; ++o)
        for (int64_t j = 0; j < t; ++j)
          for (int64_t k = 0; k < kk; ++k) full[o * full_len + j * stride + k] += x[i * t + j] * w[(i * cout + o) * kk + k];
    std::vector<float> want(t_out * cout);
    for (int64_t o = 0; o < cout; ++o)
      for (int64_t s = 0; s < t_out; ++s) want[o * t_out + s] = static_cast<float>(b[o] + full[o * full_len + s + padding]);
    expect_close(read_f32(y), want, "stride " + std::to_string(stride));
  }
}

TEST(Norms, LayerAndRootMeanSquare) {
  const std::vector<float> x = {1, 2, 3, 4, -1, 0, 1, 2};  // two positions of four features
  const std::vector<float> w = {1, 2, 1, 0.5f};
  const std::vector<float> b = {0, 1, 0, 0};
  Graph g;
  ggml_tensor* xt = g.input_f32(x.data(), {4, 2});
  // An epsilon of 0 lets the expected values be written as exact formulas, for both norms.
  ggml_tensor* ln = ggml_cont(g.ctx(), layer_norm(g.ctx(), xt, g.input_f32(w.data(), {4}), g.input_f32(b.data(), {4}), 0.0f));
  ggml_tensor* rms = ggml_cont(g.ctx(), rms_norm(g.ctx(), xt, g.input_f32(w.data(), {4}), 0.0f));
  g.expand(ln);
  g.expand(rms);
  ASSERT_TRUE(g.compute().ok());
  // each position: mean 2.5 (or 0.5), variance 1.25; mean square 7.5 (or 1.5)
  const float sd = std::sqrt(1.25f);
  // Both positions deviate from their mean by -1.5, -0.5, 0.5 and 1.5, so their results are equal.
  // The second feature shows the order of steps: -0.5 / sd, times weight 2, plus bias 1.
  expect_close(read_f32(ln), {-1.5f / sd, 2 * -0.5f / sd + 1, 0.5f / sd, 0.5f * 1.5f / sd, -1.5f / sd,
                              2 * -0.5f / sd + 1, 0.5f / sd, 0.5f * 1.5f / sd},
               "layer norm");
  const float r1 = std::sqrt(7.5f), r2 = std::sqrt(1.5f);
  // No mean is subtracted and there is no bias: the first position is 1, 2, 3, 4 times the
  // weights, giving 1, 4, 3, 2, over the root of 7.5.
  expect_close(read_f32(rms), {1 / r1, 4 / r1, 3 / r1, 2 / r1, -1 / r2, 0, 1 / r2, 1 / r2}, "rms norm");
}

// The published activations in double precision; the ggml forms must follow them to float rounding
// (a half-precision table is off by up to a few thousandths, which this tolerance would catch).
TEST(Activations, FollowTheirPublishedFormulas) {
  std::vector<float> x;
  // 8001 points from about -8.55 to 8.55 cover the curved middle and both nearly straight tails.
  for (int i = -4000; i <= 4000; ++i) x.push_back(static_cast<float>(i) * 0.0021377f);
  const auto n = static_cast<int64_t>(x.size());
  struct Case {
    const char* name;
    double (*want)(double);
  };
  const Case cases[] = {
      {"gelu", [](double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }},
      {"gelu_new", [](double v) { return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / 3.14159265358979323846) * (v + 0.044715 * v * v * v))); }},
      {"gelu_pytorch_tanh", [](double v) { return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / 3.14159265358979323846) * (v + 0.044715 * v * v * v))); }},
      {"silu", [](double v) { return v / (1.0 + std::exp(-v)); }},
      {"quick", [](double v) { return v / (1.0 + std::exp(-1.702 * v)); }},
  };
  for (const auto& c : cases) {
    Graph g;
    ggml_tensor* in = g.input_f32(x.data(), {n});
    // The quick form is reached through its own function; the others are selected by name, and two
    // of those names must give the same tanh curve.
    ggml_tensor* y = std::string(c.name) == "quick" ? gelu_quick(g.ctx(), in) : activation(g.ctx(), in, c.name);
    ASSERT_NE(y, nullptr) << c.name;
    g.expand(y);
    ASSERT_TRUE(g.compute().ok());
    const auto got = read_f32(y);
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(got[i] - c.want(x[i])));
    EXPECT_LT(worst, 5e-6) << c.name;
  }
}

TEST(ShapeText, ListsSizesWithAnyAsQuestionMark) {
  EXPECT_EQ(shape_text({}), "[]");
  EXPECT_EQ(shape_text({7}), "[7]");
  EXPECT_EQ(shape_text({3, 64, 32, 32}), "[3, 64, 32, 32]");
  // A size of -1 stands for any and prints as a question mark.
  EXPECT_EQ(shape_text({1, -1, 768}), "[1, ?, 768]");
}

TEST(CheckFinite, WeightsRefuseADamagedTensorWhenItIsTaken) {
  std::vector<float> values(6, 1.0f);
  // Infinity exists in all three types below, so it survives the conversion when the tensor is
  // serialized.
  values[4] = std::numeric_limits<float>::infinity();
  for (auto dtype : {safetensors::Dtype::F32, safetensors::Dtype::F16, safetensors::Dtype::BF16}) {
    auto bytes = safetensors::serialize({{"good", {2, 3}, std::vector<float>(6, 1.0f), dtype}, {"bad", {2, 3}, values, dtype}});
    ASSERT_TRUE(bytes.ok());
    auto file = safetensors::File::parse(std::as_bytes(std::span(bytes->data(), bytes->size())));
    ASSERT_TRUE(file.ok()) << file.message();
    auto weights = Weights::from(std::move(file).value());
    // One bad tensor does not stop the weights from opening, and the good one beside it can still
    // be taken. The refusal comes on request, with the same message from get and values.
    ASSERT_TRUE(weights.ok());
    EXPECT_TRUE((*weights)->get("good", {2, 3}).ok());
    EXPECT_EQ((*weights)->get("bad", {2, 3}).message(), "tensor bad holds values that are not finite numbers");
    EXPECT_EQ((*weights)->values("bad", {2, 3}).message(), "tensor bad holds values that are not finite numbers");
  }
}

}  // namespace
}  // namespace qm::nn
