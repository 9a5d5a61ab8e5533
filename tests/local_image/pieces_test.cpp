// The pieces whose numbers can be checked by hand: PNG out, the timestep features, the request
// record, the graph layers against plain loops, and a CLIP text encoder against a plain reference.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ggml.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <random>

#include "local_image/clip.h"
#include "local_image/graph.h"
#include "local_image/png.h"
#include "local_image/records.h"
#include "local_image/unet.h"
#include "records/records.h"
#include "safetensors/safetensors.h"
#include "support/records_testing.h"
#include "support/temp_dir.h"
#include "support/torch_reference.h"

namespace qm::local_image {
namespace {

// The comma expression makes the call during static initialization and then yields the bool that
// the constant stores, so the thread count is set before a test body builds its first graph.
[[maybe_unused]] const bool kOneThread = (set_compute_threads(1), true);

using ::testing::HasSubstr;

// The values lie between -scale and scale and repeat for a given seed. The standard fixes the
// mt19937 sequence but not how the distribution maps it to floats, so tests work out their
// expectations from these same vectors instead of storing numbers.
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> out(n);
  for (float& v : out) v = dist(gen);
  return out;
}

TEST(Png, EncodesRgbThatDecodesBack) {
  const int w = 3, h = 2;
  std::vector<uint8_t> rgb(w * h * 3);
  // The 18 bytes run from 0 to 17 * 13 = 221 without wrapping. No two are equal, so swapped
  // channels, pixels or rows would change the result.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 13);
  auto png = encode_png_rgb(rgb, w, h);
  ASSERT_TRUE(png.ok()) << png.message();
  ASSERT_GE(png->size(), 8u);
  // The hex escape ends after 89 because P is not a hex digit. The length of 8 takes in the whole
  // PNG signature.
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  png_image image;
  // libpng's simplified API wants the structure zeroed and the version set before the first call
  // on it.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  // No output format has been asked for yet, so this is the file's own format: 8-bit colour
  // without alpha or palette. Leaving it unchanged also makes the buffer below 3 * 2 * 3 = 18
  // bytes.
  EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB));
  std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
  // The null background and colour map are allowed because the format has neither alpha nor a
  // palette. A row stride of 0 means tightly packed rows, which is how rgb is laid out.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ(back, rgb);

  // A 3 x 2 picture needs 18 bytes, so 5 cannot fill it. The next call keeps a full buffer and
  // gives a width of zero instead.
  EXPECT_FALSE(encode_png_rgb(std::vector<uint8_t>(5), w, h).ok());
  EXPECT_FALSE(encode_png_rgb(rgb, 0, h).ok());
}

TEST(TimestepFeatures, CosinesThenSines) {
  // At time 0 each angle is 0 whatever its frequency, so the three cosines are exactly 1 and the
  // three sines exactly 0, and exact comparison works.
  const auto zero = timestep_features(0.0f, 6);
  EXPECT_EQ(zero, (std::vector<float>{1, 1, 1, 0, 0, 0}));
  // Width 4: frequencies 1 and 10000^(-1/2) = 0.01.
  const auto f = timestep_features(10.0f, 4);
  ASSERT_EQ(f.size(), 4u);
  // Time 10 times the frequencies 1 and 0.01 gives the angles 10 and 0.1. The four results all
  // differ, so an interleaved order or sines placed first would fail.
  EXPECT_NEAR(f[0], std::cos(10.0), 1e-6);
  EXPECT_NEAR(f[1], std::cos(0.1), 1e-6);
  EXPECT_NEAR(f[2], std::sin(10.0), 1e-6);
  EXPECT_NEAR(f[3], std::sin(0.1), 1e-6);
}

TEST(GenerateImageRequestRecord, ReadsOptionalFieldsAndRefusesNegativeSeeds) {
  using rec_test::expect_read;
  using rec_test::expect_read_error;
  // The seed is 2^64 - 1, the largest u64. A reader that went through a signed integer or a double
  // could not return it exactly.
  auto full = rec::read_text<GenerateImageRequest>(R"({"model":"sd15","prompt":"a cat","steps":3,"seed":18446744073709551615})");
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(*full, (GenerateImageRequest{"sd15", "a cat", 3, UINT64_MAX}));
  auto bare = rec::read_text<GenerateImageRequest>(R"({"model":"m","prompt":""})");
  ASSERT_TRUE(bare.ok()) << bare.message();
  EXPECT_FALSE(bare->steps);
  EXPECT_FALSE(bare->seed);
  // An explicit null reads the same as an absent field: the optional stays empty.
  auto nulls = rec::read_text<GenerateImageRequest>(R"({"model":"m","prompt":"p","steps":null,"seed":null})");
  ASSERT_TRUE(nulls.ok()) << nulls.message();
  EXPECT_FALSE(nulls->seed);

  auto negative = rec::read_text<GenerateImageRequest>(R"({"model":"m","prompt":"p","seed":-1})");
  ASSERT_FALSE(negative.ok());
  EXPECT_THAT(negative.message(), HasSubstr("-1"));
  EXPECT_THAT(negative.message(), HasSubstr("u64"));
  // The prompt has no default. An empty string is accepted above, but leaving the field out is an
  // error.
  EXPECT_FALSE(rec::read_text<GenerateImageRequest>(R"({"model":"m"})").ok());
  // "steps" is a machine word, "seed" a u64: the errors name each by its own type.
  expect_read_error<GenerateImageRequest>(R"({"model":"m","prompt":"p","steps":-1})",
                                          "invalid value: integer `-1`, expected usize");
  expect_read_error<GenerateImageRequest>(R"({"model":"m","prompt":"p","seed":-1})",
                                          "invalid value: integer `-1`, expected u64");

  // The array form holds every position; the optional ones may be null but not left off.
  expect_read(R"(["m","p",null,null])", GenerateImageRequest{"m", "p", std::nullopt, std::nullopt});
  // Positions follow the order model, prompt, steps, seed, so 20 becomes the steps and 7 the seed.
  expect_read(R"(["m","p",20,7])", GenerateImageRequest{"m", "p", 20, 7});
  // A short array is reported with the struct's full length of 4, while a long one is told to have
  // fewer elements, so the two directions have different messages.
  for (const auto& [json, message] : std::vector<std::pair<std::string, std::string>>{
           {R"(["m","p",20])", "invalid length 3, expected struct GenerateImageRequest with 4 elements"},
           {R"(["m","p"])", "invalid length 2, expected struct GenerateImageRequest with 4 elements"},
           {R"(["m","p",20,7,1])", "invalid length 5, expected fewer elements in array"},
       }) {
    expect_read_error<GenerateImageRequest>(json, message);
  }
}

// ---- graph layers against plain loops ----

TEST(GraphLayers, ConvolutionGroupNormAndTokenOrder) {
  // Width, height and both channel counts all differ, so exchanging two of these axes shows up in
  // the size or the values.
  const int64_t w = 5, h = 4, cin = 2, cout = 3;
  const auto x = random_values(w * h * cin, 4);
  const auto kernel = random_values(3 * 3 * cin * cout, 5);
  const auto bias = random_values(cout, 6);
  // Stride 2, padding 1: out 3 x 2.
  GraphRun run;
  ggml_context* ctx = run.ctx();
  // ggml lists the fastest-varying dimension first. The flat kernel therefore needs no reordering:
  // kernel width, kernel height, input channels, output channels.
  auto* k = run.input_f32(kernel, 3, 3, cin, cout);
  auto* b = run.input_f32(bias, cout);
  auto got = run.compute(conv2d(ctx, run.input_f32(x, w, h, cin, 1), k, b, 2, 1));
  ASSERT_TRUE(got.ok()) << got.message();
  const int64_t ow = 3, oh = 2;
  // Each side is (size + 2 * 1 - 3) / 2 + 1, rounded down: (5 - 1) / 2 + 1 = 3 across and (4 - 1)
  // / 2 + 1 = 2 down.
  ASSERT_EQ(got->size(), static_cast<size_t>(ow * oh * cout));
  for (int64_t o = 0; o < cout; ++o)
    for (int64_t oy = 0; oy < oh; ++oy)
      for (int64_t ox = 0; ox < ow; ++ox) {
        // The bias enters once for each output value, not once for each kernel weight.
        double sum = bias[o];
        for (int64_t c = 0; c < cin; ++c)
          for (int64_t ky = 0; ky < 3; ++ky)
            for (int64_t kx = 0; kx < 3; ++kx) {
              // These map an output place and a kernel offset back to an input pixel. At oy = 0,
              // ky = 0 the row is -1, which is padding. At oy = 1 the rows are 1 to 3, all inside.
              const int64_t iy = oy * 2 - 1 + ky, ix = ox * 2 - 1 + kx;
              // Padding pixels are zero, so skipping them equals adding their product and avoids
              // reading outside x.
              if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
              // PyTorch [out, in, kh, kw] is ggml [kw, kh, in, out].
              sum += kernel[((o * cin + c) * 3 + ky) * 3 + kx] * x[(c * h + iy) * w + ix];
            }
        EXPECT_NEAR((*got)[(o * oh + oy) * ow + ox], sum, 1e-4);
      }

  // Group norm with 2 groups of 2 channels, then tokens and back.
  const int64_t c4 = 4;
  const auto y = random_values(w * h * c4, 7);
  const auto scale = random_values(c4, 8), shift = random_values(c4, 9);
  // The second part has its own run, so its inputs and graph stay apart from the convolution's.
  GraphRun norm_run;
  ggml_context* nctx = norm_run.ctx();
  auto* normed = group_norm(nctx, norm_run.input_f32(y, w, h, c4, 1), norm_run.input_f32(scale, c4),
                            norm_run.input_f32(shift, c4), 2, 1e-5f);
  // Normalization and reordering are computed in one graph. The planes are compared in token
  // order, so this checks both steps together.
  auto tokens = norm_run.compute(to_tokens(nctx, normed));
  ASSERT_TRUE(tokens.ok()) << tokens.message();
  for (int64_t g = 0; g < 2; ++g) {
    double mean = 0, var = 0;
    // A group is two whole neighbouring planes, 5 * 4 * 2 = 40 values, and they are contiguous in
    // y. Group 1 therefore starts at index 40.
    const int64_t n = w * h * 2;
    for (int64_t i = 0; i < n; ++i) mean += y[g * n + i];
    mean /= n;
    for (int64_t i = 0; i < n; ++i) var += (y[g * n + i] - mean) * (y[g * n + i] - mean);
    // Dividing by n and not n - 1 gives the population variance that group norm uses.
    var /= n;
    for (int64_t c = g * 2; c < g * 2 + 2; ++c)
      for (int64_t p = 0; p < w * h; ++p) {
        // Mean and variance are shared by the group, but scale and shift belong to the single
        // channel. The 1e-5 sits inside the root and must match the epsilon passed to group_norm.
        const double expected = (y[c * w * h + p] - mean) / std::sqrt(var + 1e-5) * scale[c] + shift[c];
        EXPECT_NEAR((*tokens)[p * c4 + c], expected, 1e-4);  // token p holds every channel of pixel p
      }
  }
  GraphRun back_run;
  // Twenty tokens could be a 5 x 4 or a 4 x 5 picture, so from_tokens has to be told the width and
  // height.
  auto back = back_run.compute(from_tokens(back_run.ctx(), to_tokens(back_run.ctx(), back_run.input_f32(y, w, h, c4, 1)), w, h));
  ASSERT_TRUE(back.ok());
  // Reordering does no arithmetic, so the round trip must give back the same floats without a
  // tolerance.
  EXPECT_EQ(*back, y);
}

// ---- a CLIP text encoder against a plain reference ----

struct TinyClip {
  // The reference splits the width of 128 into two heads of 64. The inner width differs from it,
  // so a transposed MLP weight has the wrong shape.
  int64_t vocab = 20, width = 128, inner = 64, layers = 2;
  // This list goes into the file, while values holds the same numbers by name for the reference.
  // They are separate copies: a test that edits the list leaves the reference as it was.
  std::vector<safetensors::Named> tensors;
  std::map<std::string, std::vector<float>> values;

  explicit TinyClip(uint32_t seed) {
    // Each call takes the next seed, so tensors get different contents and the order of the calls
    // decides them. The optional base shifts the range, as in 0.9 to 1.1 for norm weights with
    // scale 0.1 and base 1.
    auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale, float base = 0.0f) {
      size_t n = 1;
      for (auto d : shape) n *= static_cast<size_t>(d);
      auto v = random_values(n, seed++, scale);
      for (auto& x : v) x += base;
      values[name] = v;
      tensors.push_back({name, shape, v});
    };
    add("text_model.embeddings.token_embedding.weight", {vocab, width}, 1.0f);
    // The table has 77 rows, which sets the longest token sequence the model can take.
    add("text_model.embeddings.position_embedding.weight", {77, width}, 0.5f);
    for (int l = 0; l < layers; ++l) {
      const std::string p = "text_model.encoder.layers." + std::to_string(l) + ".";
      for (const char* ln : {"layer_norm1", "layer_norm2"}) {
        add(p + ln + ".weight", {width}, 0.1f, 1.0f);
        add(p + ln + ".bias", {width}, 0.1f);
      }
      for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        add(p + "self_attn." + proj + ".weight", {width, width}, 0.1f);
        add(p + "self_attn." + proj + ".bias", {width}, 0.1f);
      }
      // Weights are stored as [outputs, inputs], so fc1 from 128 to 64 is {64, 128} and fc2 is the
      // reverse. The reference's linear step relies on this order.
      add(p + "mlp.fc1.weight", {inner, width}, 0.1f);
      add(p + "mlp.fc1.bias", {inner}, 0.1f);
      add(p + "mlp.fc2.weight", {width, inner}, 0.1f);
      add(p + "mlp.fc2.bias", {width}, 0.1f);
    }
    add("text_model.final_layer_norm.weight", {width}, 0.1f, 1.0f);
    add("text_model.final_layer_norm.bias", {width}, 0.1f);
  }

  // x: n x width rows.
  std::vector<double> layer_norm(const std::vector<double>& x, size_t n, const std::string& name) const {
    const auto& g = values.at(name + ".weight");
    const auto& b = values.at(name + ".bias");
    std::vector<double> out(x.size());
    // Each token row is normalized over its own width, without looking at other tokens. This
    // differs from the group norm above, which averages over all pixels too.
    for (size_t i = 0; i < n; ++i) {
      double mean = 0, var = 0;
      for (int64_t e = 0; e < width; ++e) mean += x[i * width + e];
      mean /= width;
      for (int64_t e = 0; e < width; ++e) var += (x[i * width + e] - mean) * (x[i * width + e] - mean);
      var /= width;
      for (int64_t e = 0; e < width; ++e) out[i * width + e] = (x[i * width + e] - mean) / std::sqrt(var + 1e-5) * g[e] + b[e];
    }
    return out;
  }
  // Multiplies n rows of `in` values by a row-major [out_width, in] weight and adds the bias. Sums
  // are kept in double, so the reference adds little rounding error of its own.
  std::vector<double> linear(const std::vector<double>& x, size_t n, int64_t in, int64_t out_width, const std::string& name) const {
    const auto& wt = values.at(name + ".weight");
    const auto& b = values.at(name + ".bias");
    std::vector<double> out(n * out_width);
    for (size_t i = 0; i < n; ++i)
      for (int64_t o = 0; o < out_width; ++o) {
        double s = b[o];
        for (int64_t e = 0; e < in; ++e) s += wt[o * in + e] * x[i * in + e];
        out[i * out_width + o] = s;
      }
    return out;
  }

  // The hidden states after the first `upto` layers, through the final norm when `final_norm`.
  std::vector<double> reference(const std::vector<int32_t>& ids, bool quick, int upto = -1, bool final_norm = true) const {
    // A negative count means all layers; 0 would return the embeddings before the first layer.
    if (upto < 0) upto = static_cast<int>(layers);
    const size_t n = ids.size();
    const int heads = 2, hd = static_cast<int>(width / heads);
    std::vector<double> x(n * width);
    const auto& tok = values.at("text_model.embeddings.token_embedding.weight");
    const auto& pos = values.at("text_model.embeddings.position_embedding.weight");
    // Token and position rows are added. Nothing is checked here, so callers must pass ids from 0
    // to 19 and at most 77 of them.
    for (size_t i = 0; i < n; ++i)
      for (int64_t e = 0; e < width; ++e) x[i * width + e] = tok[ids[i] * width + e] + pos[i * width + e];
    for (int l = 0; l < upto; ++l) {
      const std::string p = "text_model.encoder.layers." + std::to_string(l) + ".";
      // The norm feeds the attention, while x itself stays unnormalized for the residual sum
      // further down.
      auto h = layer_norm(x, n, p + "layer_norm1");
      auto q = linear(h, n, width, width, p + "self_attn.q_proj");
      auto k = linear(h, n, width, width, p + "self_attn.k_proj");
      auto v = linear(h, n, width, width, p + "self_attn.v_proj");
      std::vector<double> att(n * width, 0.0);
      // Head hh works on columns hh * 64 to hh * 64 + 63 of q, k and v and writes the same columns
      // of att, so the heads need no separate concatenation.
      for (int hh = 0; hh < heads; ++hh)
        for (size_t i = 0; i < n; ++i) {
          std::vector<double> wts(i + 1);
          double top = -1e30, total = 0;
          // Stopping at j = i is the causal mask: a token attends to itself and to earlier ones.
          // Padding after the end token therefore cannot change the end token's state.
          for (size_t j = 0; j <= i; ++j) {
            double dot = 0;
            for (int e = 0; e < hd; ++e) dot += q[i * width + hh * hd + e] * k[j * width + hh * hd + e];
            wts[j] = dot / std::sqrt(static_cast<double>(hd));
            top = std::max(top, wts[j]);
          }
          // Subtracting the largest score makes the biggest exponent 0, so exp cannot overflow,
          // and the ratios stay the same. Scores 2 and 1 become 1 and 0.368, total 1.368, giving
          // weights 0.731 and 0.269.
          for (auto& wt : wts) total += (wt = std::exp(wt - top));
          for (size_t j = 0; j <= i; ++j)
            for (int e = 0; e < hd; ++e) att[i * width + hh * hd + e] += wts[j] / total * v[j * width + hh * hd + e];
        }
      auto o = linear(att, n, width, width, p + "self_attn.out_proj");
      for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
      // The second norm reads x after the attention output has been added, so this step must
      // follow the first residual sum.
      h = linear(layer_norm(x, n, p + "layer_norm2"), n, width, inner, p + "mlp.fc1");
      // The quick form is a times the sigmoid of 1.702 * a, the other the exact GELU through erf.
      // For a = 1 they give about 0.846 and 0.841, close enough that mixing them up is a small
      // error, not an obvious one.
      for (auto& a : h) a = quick ? a / (1 + std::exp(-1.702 * a)) : 0.5 * a * (1 + std::erf(a / std::sqrt(2.0)));
      o = linear(h, n, inner, width, p + "mlp.fc2");
      for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    }
    // Without the final norm the raw running sum is returned, which is what the penultimate
    // comparison needs.
    return final_norm ? layer_norm(x, n, "text_model.final_layer_norm") : x;
  }
};

TEST(ClipTextModel, MatchesAPlainReference) {
  test::TempDir dir("qm-image-clip");
  TinyClip tiny(11);
  ASSERT_TRUE(safetensors::write(dir / "clip.safetensors", tiny.tensors).ok());
  // The repeated 7 starts from two different rows because its positions differ, so a lost position
  // embedding would show here.
  const std::vector<int32_t> ids = {18, 3, 7, 7, 19, 0, 0};
  // The activation is an argument of load, so one file serves both rounds.
  for (auto act : {ClipActivation::quick_gelu, ClipActivation::gelu}) {
    auto model = ClipTextModel::load(dir / "clip.safetensors", act);
    ASSERT_TRUE(model.ok()) << model.message();
    EXPECT_EQ(model->width(), 128);
    EXPECT_EQ(model->layers(), 2);
    auto got = model->forward(ids);
    ASSERT_TRUE(got.ok()) << got.message();
    const auto expected = tiny.reference(ids, act == ClipActivation::quick_gelu);
    ASSERT_EQ(got->size(), expected.size());
    // Each comparison covers 7 * 128 = 896 values. ASSERT ends the test at the first one that is
    // off and prints its index.
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR((*got)[i], expected[i], 2e-3) << i;
  }
  auto model = ClipTextModel::load(dir / "clip.safetensors", ClipActivation::quick_gelu);
  ASSERT_TRUE(model.ok());
  // Ids outside the vocabulary are refused before they reach the embedding lookup.
  auto outside = model->forward(std::vector<int32_t>{1, 20});
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.message(), "token id 20 is outside the vocabulary");
  EXPECT_FALSE(model->forward(std::vector<int32_t>{-1}).ok());
  // Seventy-eight valid tokens are one more than the position table has rows.
  EXPECT_FALSE(model->forward(std::vector<int32_t>(78, 1)).ok());
}

// SDXL reads the penultimate hidden states (no final norm) and the pooled end token through the
// text projection.
TEST(ClipTextModel, PenultimateStatesAndProjectedPooledEndToken) {
  test::TempDir dir("qm-image-clip-pen");
  TinyClip tiny(13);
  // The projection is narrower than the width of 128, so a transposed matrix could not give the
  // right size.
  const int64_t projection = 24;
  const auto proj = random_values(static_cast<size_t>(projection * tiny.width), 99, 0.1f);
  // The projection goes into a copy of the list. The reference does not know it, and the test
  // applies it by hand below.
  auto tensors = tiny.tensors;
  tensors.push_back({"text_projection.weight", {projection, tiny.width}, proj});
  ASSERT_TRUE(safetensors::write(dir / "clip2.safetensors", tensors).ok());
  auto model = ClipTextModel::load(dir / "clip2.safetensors", ClipActivation::gelu);
  ASSERT_TRUE(model.ok()) << model.message();
  EXPECT_EQ(model->projection_width(), projection);
  const std::vector<int32_t> ids = {18, 3, 7, 19, 0, 0, 0};  // the end token (the largest id) at 3
  auto got = model->forward_penultimate(ids);
  ASSERT_TRUE(got.ok()) << got.message();
  // One of the two layers is run and the final norm left out.
  const auto hidden = tiny.reference(ids, false, static_cast<int>(tiny.layers) - 1, false);
  ASSERT_EQ(got->hidden.size(), hidden.size());
  for (size_t i = 0; i < hidden.size(); ++i) ASSERT_NEAR(got->hidden[i], hidden[i], 2e-3) << i;
  // The pooled vector starts from different states than the hidden output: both layers and the
  // final norm.
  const auto last = tiny.reference(ids, false);
  ASSERT_EQ(got->pooled.size(), static_cast<size_t>(projection));
  for (int64_t o = 0; o < projection; ++o) {
    double want = 0;
    // Row 3 of the final states, starting at 3 * 128 = 384, is the end token's. The projection has
    // no bias, so this is a plain dot product for each output.
    for (int64_t e = 0; e < tiny.width; ++e) want += proj[static_cast<size_t>(o * tiny.width + e)] * last[3 * tiny.width + e];
    ASSERT_NEAR(got->pooled[static_cast<size_t>(o)], want, 2e-3) << o;
  }
}

// The same against CLIP written in PyTorch from its published description (torch_clip.py), for both
// activations, within 2e-3.
TEST(ClipTextModel, SdxlOutputsAgreeWithThePyTorchReference) {
  if (!test::torch_python()) GTEST_SKIP() << test::kNoTorch;
  test::TempDir dir("qm-image-clip-torch");
  TinyClip tiny(17);
  auto tensors = tiny.tensors;
  tensors.push_back({"text_projection.weight", {32, tiny.width}, random_values(static_cast<size_t>(32 * tiny.width), 5, 0.1f)});
  ASSERT_TRUE(safetensors::write(dir / "clip2.safetensors", tensors).ok());
  // The end token is at index 5 here, followed by padding, so pooling from the last position or
  // from a fixed one would not match.
  const std::vector<int32_t> ids = {18, 3, 7, 7, 1, 19, 0, 0, 0};
  for (auto act : {ClipActivation::quick_gelu, ClipActivation::gelu}) {
    const std::string name = act == ClipActivation::quick_gelu ? "quick_gelu" : "gelu";
    auto model = ClipTextModel::load(dir / "clip2.safetensors", act);
    ASSERT_TRUE(model.ok()) << model.message();
    auto got = model->forward_penultimate(ids);
    ASSERT_TRUE(got.ok()) << got.message();
    std::string list;
    // The script gets the ids as one argument, "18,3,7,7,1,19,0,0,0".
    for (int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    // Both rounds use the same output paths. Stopping when the script fails keeps the second round
    // from reading what the first one left behind.
    ASSERT_TRUE(test::run_torch_script("local_image/torch_clip.py",
                                       {(dir / "clip2.safetensors").string(), name, list, (dir / "hidden.f32").string(),
                                        (dir / "pooled.f32").string()},
                                       dir / "log.txt"))
        << test::read_log(dir / "log.txt");
    const auto hidden = test::read_floats(dir / "hidden.f32");
    const auto pooled = test::read_floats(dir / "pooled.f32");
    ASSERT_EQ(got->hidden.size(), hidden.size()) << name;
    ASSERT_EQ(got->pooled.size(), pooled.size()) << name;
    for (size_t i = 0; i < hidden.size(); ++i) ASSERT_NEAR(got->hidden[i], hidden[i], 2e-3) << name << " " << i;
    for (size_t i = 0; i < pooled.size(); ++i) ASSERT_NEAR(got->pooled[i], pooled[i], 2e-3) << name << " " << i;
  }
}

TEST(ClipTextModel, RefusesMissingAndMisshapenTensors) {
  test::TempDir dir("qm-image-clip-bad");
  {
    TinyClip tiny(3);
    // The rest of layer 1 stays in the file, so the loader must report the gap and not take the
    // model for a shorter one.
    std::erase_if(tiny.tensors, [](const auto& t) { return t.name == "text_model.encoder.layers.1.mlp.fc2.bias"; });
    ASSERT_TRUE(safetensors::write(dir / "missing.safetensors", tiny.tensors).ok());
    auto model = ClipTextModel::load(dir / "missing.safetensors", ClipActivation::quick_gelu);
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.message(), "missing tensor text_model.encoder.layers.1.mlp.fc2.bias");
  }
  {
    TinyClip tiny(3);
    for (auto& t : tiny.tensors)
      if (t.name == "text_model.encoder.layers.0.self_attn.k_proj.weight") {
        // Shape and values shrink together to 64 * 128 = 8192 numbers. The file is consistent in
        // itself, and the refusal has to come from comparing the shape with the model's width.
        t.shape = {64, 128};
        t.values.resize(64 * 128);
      }
    ASSERT_TRUE(safetensors::write(dir / "shape.safetensors", tiny.tensors).ok());
    auto model = ClipTextModel::load(dir / "shape.safetensors", ClipActivation::quick_gelu);
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.message(),
              "tensor text_model.encoder.layers.0.self_attn.k_proj.weight has shape [64, 128], expected [128, 128]");
  }
  auto absent = ClipTextModel::load(dir / "absent.safetensors", ClipActivation::quick_gelu);
  EXPECT_FALSE(absent.ok());
}

}  // namespace
}  // namespace qm::local_image
