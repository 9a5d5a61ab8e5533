// Speech recognition: the log-mel front end against a direct computation, and tiny random-weight
// Whisper models end to end through the command (request reading, loading, decoding limits, every
// failure text, the engine slot and its residency entry).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_ai/residency/residency.h"
#include "local_stt/commands.h"
#include "local_stt/engine.h"
#include "local_stt/local_stt_state.h"
#include "local_stt/mel.h"
#include "local_stt/whisper.h"
#include "safetensors/safetensors.h"
#include "shell/paths.h"
#include "support/temp_dir.h"
#include "support/torch_reference.h"

namespace qm::local_stt {
namespace {

namespace fs = std::filesystem;
namespace residency = local_ai::residency;
using Json = nlohmann::json;

// ---- front end ----

TEST(MelFilters, SlaneyBankShape) {
  // The bank is stored row by row, one row per filter. A 400-sample frame at 16 kHz has 400 / 2 +
  // 1 = 201 frequency bins, spaced 40 Hz apart.
  auto f80 = mel_filters(80);
  ASSERT_EQ(f80.size(), 80u * 201u);
  // The first filter has one non-zero weight, at frequency bin 1 (40 Hz).
  for (int k = 0; k < 201; ++k) {
    if (k == 1)
      EXPECT_NEAR(f80[k], 0.02486f, 5e-5f);
    else
      EXPECT_EQ(f80[k], 0.0f) << k;
  }
  auto f128 = mel_filters(128);
  ASSERT_EQ(f128.size(), 128u * 201u);
  // Every filter is a triangle: non-negative, rising to one peak and falling.
  for (const auto* bank : {&f80, &f128}) {
    size_t rows = bank->size() / 201;
    for (size_t m = 0; m < rows; ++m) {
      const float* row = bank->data() + m * 201;
      // The first of equal maxima is taken. The slack of 1e-7 in the comparisons below allows for
      // rounding, and level stretches pass, which the zeros on both sides of a triangle need.
      int peak = static_cast<int>(std::max_element(row, row + 201) - row);
      EXPECT_GT(row[peak], 0.0f) << m;
      for (int k = 0; k < 201; ++k) {
        EXPECT_GE(row[k], 0.0f);
        // Bin 0 has no left neighbour, so k > 0 keeps row[k - 1] inside the row.
        if (k < peak && k > 0) {
          EXPECT_LE(row[k - 1], row[k] + 1e-7f);
        }
        if (k > peak) {
          EXPECT_LE(row[k], row[k - 1] + 1e-7f);
        }
      }
    }
  }
}

TEST(LogMel, PureToneMatchesADirectTransform) {
  // 1,600 samples of a 1 kHz tone: 10 frames.
  const int n = 1600;
  // Frames start 160 samples apart, so 1,600 samples give the ten columns checked below. The
  // result holds one row per mel filter, indexed as m * 10 + t.
  std::vector<float> tone(n);
  for (int i = 0; i < n; ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 16000.0));
  auto filters = mel_filters(80);
  auto mel = log_mel_spectrogram(tone, filters, 80);
  ASSERT_EQ(mel.size(), 80u * 10u);

  // The same by definition: centred frames with reflected edges, periodic Hann window, a plain DFT.
  std::vector<double> expect(80 * 10);
  for (int t = 0; t < 10; ++t) {
    std::vector<double> frame(400);
    for (int i = 0; i < 400; ++i) {
      // Frame t is centred on sample t * 160, so it starts 200 samples earlier. Reflection does
      // not repeat the edge sample: frame 0 begins at -200, which reads sample 200, and the last
      // index of frame 9, 1639, reads 3198 - 1639 = 1559.
      int j = t * 160 - 200 + i;
      if (j < 0) j = -j;
      if (j >= n) j = 2 * (n - 1) - j;
      // Dividing by 400 rather than 399 is what makes the Hann window periodic.
      frame[i] = tone[j] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 400.0));
    }
    for (int m = 0; m < 80; ++m) {
      double sum = 0;
      for (int k = 0; k < 201; ++k) {
        // A bin with zero weight adds nothing to the sum, so its 400-term transform is skipped to
        // keep the direct computation affordable.
        if (filters[m * 201 + k] == 0.0f) continue;
        std::complex<double> x = 0;
        for (int i = 0; i < 400; ++i) x += frame[i] * std::polar(1.0, -2.0 * std::numbers::pi * k * i / 400.0);
        // std::norm is the squared magnitude, so the filters weigh power, not amplitude.
        sum += filters[m * 201 + k] * std::norm(x);
      }
      // The floor keeps the logarithm finite for silent bands: 1e-10 becomes -10.
      expect[m * 10 + t] = std::log10(std::max(sum, 1e-10));
    }
  }
  double top = *std::max_element(expect.begin(), expect.end());
  // Values more than 8 below the loudest are raised to that floor before scaling. With a top of 2,
  // the floor of -6 becomes -0.5 and the top becomes 1.5, so the result spans at most 2.
  for (auto& v : expect) v = (std::max(v, top - 8.0) + 4.0) / 4.0;
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(mel[i], expect[i], 1e-4) << i;

  // The loudest mel bin of a middle frame is the one whose filter peaks nearest 1 kHz (bin 25).
  int loudest = 0;
  // Frame 5 covers samples 600 to 999, clear of both reflected edges, so it holds nothing but the
  // tone. Bin 25 is 1000 Hz / 40 Hz.
  for (int m = 1; m < 80; ++m)
    if (mel[m * 10 + 5] > mel[loudest * 10 + 5]) loudest = m;
  int nearest = 0;
  for (int m = 0; m < 80; ++m)
    if (filters[m * 201 + 25] > filters[nearest * 201 + 25]) nearest = m;
  EXPECT_EQ(loudest, nearest);
}

// The spectrogram runs on the threads the engine is given; how its frames are shared out changes
// nothing.
TEST(LogMel, TheSameOnAnyNumberOfThreads) {
  // The pitch rises along the signal, so the frames differ and one stored in the wrong column
  // would show up in the comparison.
  std::vector<float> chirp(16000);
  for (size_t i = 0; i < chirp.size(); ++i)
    chirp[i] = 0.3f * std::sin(static_cast<float>(i) * (0.05f + 1e-5f * static_cast<float>(i)));
  const auto filters = mel_filters(80);
  const auto one = log_mel_spectrogram(chirp, filters, 80, 1);
  ASSERT_EQ(one.size(), 80u * 100u);
  // The 100 frames divide evenly among neither 3 nor 8 threads, so uneven shares are covered. The
  // comparison is exact, with no tolerance.
  for (int threads : {3, 8}) EXPECT_EQ(log_mel_spectrogram(chirp, filters, 80, threads), one) << threads;
}

// The counts of config.json are integers in their range, written as integers: a float, a negative
// number or one past the range fails the load naming the member, never turning into another count.
TEST(WhisperConfig, CountsAreIntegersInRange) {
  // A complete config that must be accepted. The cases below replace one member at a time, so an
  // error can be put down to that member.
  const Json valid = {{"d_model", 64},        {"encoder_layers", 2},       {"encoder_attention_heads", 2},
                      {"encoder_ffn_dim", 128}, {"decoder_layers", 2},       {"decoder_attention_heads", 2},
                      {"decoder_ffn_dim", 128}, {"num_mel_bins", 80},        {"vocab_size", 100},
                      {"max_source_positions", 1500}, {"max_target_positions", 448}};
  // The number is kept as JSON text so that 64.0 stays a float and 18446744073709551615 stays an
  // unsigned integer when parsed. A null counts as a missing member, and 65536 audio positions
  // must still be accepted.
  const struct {
    const char* member;
    std::string number;  // JSON text
    std::string error;   // empty: read
  } cases[] = {
      {"d_model", "4.4e30", "bad \"d_model\": invalid type: floating point `4.4e30`, expected an integer from 1 to 65536"},
      {"d_model", "64.0", "bad \"d_model\": invalid type: floating point `64.0`, expected an integer from 1 to 65536"},
      {"encoder_layers", "0", "bad \"encoder_layers\": invalid value: integer `0`, expected an integer from 1 to 1024"},
      {"decoder_layers", "-2", "bad \"decoder_layers\": invalid value: integer `-2`, expected an integer from 1 to 1024"},
      {"vocab_size", "18446744073709551615",
       "bad \"vocab_size\": invalid value: integer `18446744073709551615`, expected an integer from 1 to 16777216"},
      {"num_mel_bins", "\"80\"", "bad \"num_mel_bins\": invalid type: string \"80\", expected an integer from 1 to 4096"},
      {"max_target_positions", "null", "missing integer \"max_target_positions\""},
      {"max_source_positions", "65536", ""},
  };
  for (const auto& c : cases) {
    Json config = valid;
    config[c.member] = Json::parse(c.number);
    auto read = parse_whisper_config(config.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << c.member << " " << c.number << ": " << read.message();
    } else {
      ASSERT_FALSE(read.ok()) << c.member << " " << c.number;
      EXPECT_EQ(read.message(), c.error);
    }
  }
  // The unchanged config must parse too; otherwise the refusals above could have had some other
  // cause.
  EXPECT_TRUE(parse_whisper_config(valid.dump()).ok());
}

TEST(Samples, FromBytes) {
  float values[2] = {1.5f, -2.0f};
  std::string bytes(reinterpret_cast<const char*>(values), sizeof values);
  auto s = samples_from_bytes(bytes);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (std::vector<float>{1.5f, -2.0f}));
  // No bytes at all is a valid, empty recording, while five bytes are one float and a remainder.
  EXPECT_TRUE(samples_from_bytes("").ok());
  EXPECT_EQ(samples_from_bytes("12345").message(), "the samples are not whole 4-byte floats");
}

// ---- tiny models ----

// Token ids of the tiny vocabulary: "a".."z" are 0..25, "Ġ" 26, "Ġa" 33; the special tokens 27..32.
constexpr int32_t kA = 0, kSpaceA = 33, kEnd = 27, kDe = 30;
// The network has 40 rows but the tokenizer names ids 0 to 33, so a random model can choose ids 34
// to 39 that have no text. With two heads, a width of 64 gives 32 features per head.
constexpr int64_t kVocab = 40, kD = 64, kFfn = 128;

// The special tokens of a multilingual vocabulary sit where the published one has them.
constexpr int64_t kMultilingualVocab = 51865;
// Timestamps follow kNoTimestamps directly. The 1501 of them run from 50364 to 51864, the last id
// of a vocabulary of 51865.
constexpr int32_t kSot = 50258, kEnglish = 50259, kGerman = 50261, kTranscribe = 50359, kNoTimestamps = 50363,
                  kTimeZero = 50364;

// Builds a byte-level BPE tokenizer, in which "Ġ" stands for the space byte. The single merge
// joins "Ġ" and "a" into id 33, so that token decodes to " a". The special tokens are listed apart
// from the vocabulary, and only English, Chinese and German have language tokens.
Json tokenizer_json(bool multilingual = false) {
  Json vocab = Json::object();
  for (int i = 0; i < 26; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = i;
  vocab["Ġ"] = 26;
  vocab["Ġa"] = kSpaceA;
  Json added = Json::array();
  const auto special = [&](int id, const std::string& content) {
    added.push_back({{"id", id}, {"content", content}, {"special", true}});
  };
  if (multilingual) {
    special(50257, "<|endoftext|>");
    special(kSot, "<|startoftranscript|>");
    special(kEnglish, "<|en|>");
    special(50260, "<|zh|>");
    special(kGerman, "<|de|>");
    special(50358, "<|translate|>");
    special(kTranscribe, "<|transcribe|>");
    special(kNoTimestamps, "<|notimestamps|>");
    for (int t = 0; t <= 1500; ++t) {
      char text[16];
      // Timestamps step by 0.02 seconds, and integer arithmetic keeps the two decimals exact: t =
      // 77 gives 77 / 50 = 1 and 27 * 2 = 54, so "<|1.54|>".
      std::snprintf(text, sizeof text, "<|%d.%02d|>", t / 50, (t % 50) * 2);
      special(kTimeZero + t, text);
    }
  } else {
    const char* specials[] = {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|transcribe|>", "<|notimestamps|>"};
    // Ids follow the order of the array, 27 to 32. The kEnd and kDe constants depend on this
    // order, and so does the failure test that edits entry 5, "<|notimestamps|>".
    for (int i = 0; i < 6; ++i) special(27 + i, specials[i]);
  }
  return {{"normalizer", nullptr},
          {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
          {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", {"Ġ a"}}}},
          {"decoder", {{"type", "ByteLevel"}}},
          {"added_tokens", added}};
}

// Describes a model folder for write_model. The defaults give a random English-only model with
// identity norms and 32-bit weights, and tests override the members they care about.
struct TinyModel {
  int mel_bins = 80;
  // Also bounds the text length: the decoding tests expect at most half this many generated
  // tokens, rounded down, so 16 gives 8 and 11 gives 5.
  int64_t max_target = 16;
  // When set, every step's logits favour this token alone: the decoder's last norm gives a constant
  // vector and the output projection has a single row that matches it.
  std::optional<int32_t> winner;
  uint32_t seed = 1;
  // Thirty seconds are 3000 spectrogram frames, which the stride of 2 in the second convolution
  // halves to 1500 positions.
  int64_t max_source = 1500;
  // The published multilingual vocabulary's size and special tokens.
  bool multilingual = false;
  // How the weight matrices (projections, token embedding) are stored; the rest is always 32-bit.
  safetensors::Dtype matrices = safetensors::Dtype::F32;
  // Norms with random scales (around 1) and shifts, instead of the identity.
  bool random_norms = false;
};

// Writes config.json, tokenizer.json and model.safetensors for one spec. The same spec gives the
// same weights, because one seeded generator is drawn from in a fixed order; adding or moving a
// random tensor changes the values of those after it.
void write_model(const fs::path& dir, const TinyModel& spec) {
  fs::create_directories(dir);
  Json config = {{"d_model", kD},           {"encoder_layers", 2},        {"encoder_attention_heads", 2},
                 {"encoder_ffn_dim", kFfn}, {"decoder_layers", 2},        {"decoder_attention_heads", 2},
                 {"decoder_ffn_dim", kFfn}, {"num_mel_bins", spec.mel_bins}, {"vocab_size", kVocab},
                 {"max_source_positions", spec.max_source}, {"max_target_positions", spec.max_target}};
  const int64_t vocab = spec.multilingual ? kMultilingualVocab : kVocab;
  config["vocab_size"] = vocab;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(dir / "config.json") << config.dump();
  std::ofstream(dir / "tokenizer.json") << tokenizer_json(spec.multilingual).dump();

  std::mt19937 rng(spec.seed);
  std::uniform_real_distribution<float> uni(-0.2f, 0.2f);
  std::vector<safetensors::Named> t;
  // Queues one tensor, filled with a constant when one is given and otherwise with random values
  // from -0.2 to 0.2. A constant fill takes nothing from the generator.
  auto add = [&](const std::string& name, std::vector<int64_t> shape, std::optional<float> fill = std::nullopt) {
    int64_t count = 1;
    for (auto s : shape) count *= s;
    std::vector<float> v(static_cast<size_t>(count));
    for (auto& x : v) x = fill ? *fill : uni(rng);
    // Two-dimensional tensors take the requested storage type, apart from the position tables.
    // Convolution kernels have three dimensions and biases and norms one, so they stay 32-bit.
    const bool matrix = shape.size() == 2 && name.find("embed_positions") == std::string::npos;
    t.push_back({name, std::move(shape), std::move(v), matrix ? spec.matrices : safetensors::Dtype::F32});
  };
  // With random_norms set, the weight and bias passed in are ignored. A spec with a winner
  // therefore has to leave random_norms off, or the last norm would not give its constant vector.
  auto norm = [&](const std::string& p, float weight = 1.0f, float bias = 0.0f) {
    const bool random = spec.random_norms;
    add(p + ".weight", {kD}, random ? std::nullopt : std::optional(weight));
    // add has just pushed the weight, so t.back() is that tensor; this has to happen before the
    // bias is added. The shift moves the scales from around 0 to between 0.8 and 1.2.
    if (random)
      for (auto& v : t.back().values) v += 1.0f;
    add(p + ".bias", {kD}, random ? std::nullopt : std::optional(bias));
  };
  auto lin = [&](const std::string& p, int64_t in, int64_t out, bool bias = true) {
    // Weights are stored as {output, input}, one row per output feature. Reference::linear indexes
    // them the same way.
    add(p + ".weight", {out, in});
    if (bias) add(p + ".bias", {out});
  };
  auto attn = [&](const std::string& p) {
    lin(p + ".q_proj", kD, kD);
    // The key projection has no bias, unlike the other three. Reference::linear treats a missing
    // bias as zeros.
    lin(p + ".k_proj", kD, kD, false);
    lin(p + ".v_proj", kD, kD);
    lin(p + ".out_proj", kD, kD);
  };
  // Kernels are stored as {output channels, input channels, width}, with a width of 3.
  add("model.encoder.conv1.weight", {kD, spec.mel_bins, 3});
  add("model.encoder.conv1.bias", {kD});
  add("model.encoder.conv2.weight", {kD, kD, 3});
  add("model.encoder.conv2.bias", {kD});
  add("model.encoder.embed_positions.weight", {spec.max_source, kD});
  for (int i = 0; i < 2; ++i) {
    std::string p = "model.encoder.layers." + std::to_string(i);
    norm(p + ".self_attn_layer_norm");
    attn(p + ".self_attn");
    norm(p + ".final_layer_norm");
    lin(p + ".fc1", kD, kFfn);
    lin(p + ".fc2", kFfn, kD);
  }
  norm("model.encoder.layer_norm");
  add("model.decoder.embed_tokens.weight", {vocab, kD});
  add("model.decoder.embed_positions.weight", {spec.max_target, kD});
  for (int i = 0; i < 2; ++i) {
    std::string p = "model.decoder.layers." + std::to_string(i);
    norm(p + ".self_attn_layer_norm");
    attn(p + ".self_attn");
    norm(p + ".encoder_attn_layer_norm");
    attn(p + ".encoder_attn");
    norm(p + ".final_layer_norm");
    lin(p + ".fc1", kD, kFfn);
    lin(p + ".fc2", kFfn, kD);
  }
  if (spec.winner) {
    // A zero weight and a bias of one turn whatever the decoder computed into 64 ones. The
    // winner's row, also all ones, then scores 64 and the other rows 0, whatever the audio or the
    // earlier tokens were.
    norm("model.decoder.layer_norm", 0.0f, 1.0f);
    std::vector<float> proj(static_cast<size_t>(vocab * kD), 0.0f);
    for (int64_t k = 0; k < kD; ++k) proj[static_cast<size_t>(*spec.winner * kD + k)] = 1.0f;
    t.push_back({"proj_out.weight", {vocab, kD}, std::move(proj), spec.matrices});
  } else {
    // Without a proj_out tensor the output projection reuses the token embedding, as
    // Reference::logits does.
    norm("model.decoder.layer_norm");
  }
  // A failed ASSERT returns from this helper alone. The test is marked as failed, but the caller
  // carries on unless it checks.
  ASSERT_TRUE(safetensors::write(dir / "model.safetensors", t).ok());
}

// ---- the network against a direct implementation ----

// Whisper written out in loops, from the published layer definitions, on the same weights.
class Reference {
 public:
  // Opens the weights that the engine under test also reads, so both compute from the same stored
  // values. The matrices are fetched by name on each use; speed does not matter at this size.
  explicit Reference(const fs::path& file) : file_(std::move(safetensors::File::open(file)).value()) {}

  // The name must exist, because the lookup result is dereferenced unchecked. Ask has() first for
  // a tensor that may be absent.
  std::vector<float> w(const std::string& name) const { return std::move(safetensors::to_f32(*file_.find(name))).value(); }
  bool has(const std::string& name) const { return file_.find(name) != nullptr; }

  using Mat = std::vector<std::vector<double>>;  // [position][feature]

  // The exact form with the error function, not the tanh approximation.
  static double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

  // Applies y = Wx + b to each position separately. The sums are kept in double although the
  // weights are floats, so rounding here stays well under the tolerance of the comparisons.
  Mat linear(const Mat& x, const std::string& p, int64_t in, int64_t out) const {
    auto W = w(p + ".weight");
    std::vector<float> B = has(p + ".bias") ? w(p + ".bias") : std::vector<float>(static_cast<size_t>(out), 0.0f);
    Mat y(x.size(), std::vector<double>(static_cast<size_t>(out)));
    for (size_t t = 0; t < x.size(); ++t)
      for (int64_t o = 0; o < out; ++o) {
        double sum = B[static_cast<size_t>(o)];
        for (int64_t i = 0; i < in; ++i) sum += W[static_cast<size_t>(o * in + i)] * x[t][static_cast<size_t>(i)];
        y[t][static_cast<size_t>(o)] = sum;
      }
    return y;
  }
  // Normalizes each position over its own features. The variance divides by the full count, and
  // 1e-5 is added inside the square root, so a constant row does not divide by zero.
  Mat norm(const Mat& x, const std::string& p) const {
    auto g = w(p + ".weight"), b = w(p + ".bias");
    Mat y = x;
    for (auto& row : y) {
      double mean = 0, var = 0;
      for (double v : row) mean += v;
      mean /= static_cast<double>(row.size());
      for (double v : row) var += (v - mean) * (v - mean);
      var /= static_cast<double>(row.size());
      for (size_t i = 0; i < row.size(); ++i) row[i] = (row[i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i];
    }
    return y;
  }
  static Mat add(Mat a, const Mat& b) {
    for (size_t t = 0; t < a.size(); ++t)
      for (size_t i = 0; i < a[t].size(); ++i) a[t][i] += b[t][i];
    return a;
  }
  // Queries come from x, keys and values from kv_source: the same matrix for self-attention, the
  // encoder output for cross-attention. Each head works on its own slice of hd features, and the
  // joined slices pass through out_proj. With causal set, position i sees positions 0 to i.
  Mat attention(const Mat& x, const Mat& kv_source, const std::string& p, int heads, bool causal) const {
    Mat q = linear(x, p + ".q_proj", kD, kD), k = linear(kv_source, p + ".k_proj", kD, kD), v = linear(kv_source, p + ".v_proj", kD, kD);
    const int64_t hd = kD / heads;
    Mat out(x.size(), std::vector<double>(kD, 0.0));
    for (int h = 0; h < heads; ++h)
      for (size_t i = 0; i < q.size(); ++i) {
        std::vector<double> score(k.size());
        double top = -1e300;
        for (size_t j = 0; j < k.size(); ++j) {
          double s = 0;
          for (int64_t e = 0; e < hd; ++e) s += q[i][static_cast<size_t>(h * hd + e)] * k[j][static_cast<size_t>(h * hd + e)];
          // Hidden positions get a score of -1e300 as a marker, which the softmax below turns into
          // a weight of exactly 0.
          score[j] = causal && j > i ? -1e300 : s / std::sqrt(static_cast<double>(hd));
          top = std::max(top, score[j]);
        }
        double total = 0;
        // Subtracting the top score before exp avoids overflow and leaves the ratios unchanged.
        // The top entry itself contributes exp(0) = 1, so the total is at least 1 and the division
        // below is sound.
        for (auto& s : score) total += (s = s <= -1e299 ? 0.0 : std::exp(s - top));
        for (size_t j = 0; j < k.size(); ++j)
          for (int64_t e = 0; e < hd; ++e) out[i][static_cast<size_t>(h * hd + e)] += score[j] / total * v[j][static_cast<size_t>(h * hd + e)];
      }
    return linear(out, p + ".out_proj", kD, kD);
  }
  // Widens the features from 64 to 128, applies GELU, and projects back to 64.
  Mat mlp(const Mat& x, const std::string& p) const {
    Mat h = linear(x, p + ".fc1", kD, kFfn);
    for (auto& row : h)
      for (auto& v : row) v = gelu(v);
    return linear(h, p + ".fc2", kFfn, kD);
  }
  // mel: 80 rows of `frames` values.
  Mat encode(const std::vector<float>& mel, int64_t frames) const {
    auto conv = [&](const Mat& x /*[channel][time]*/, const std::string& p, int64_t in, int stride) {
      auto W = w(p + ".weight"), B = w(p + ".bias");
      // A kernel of 3 with one step of padding gives (len - 1) / stride + 1 outputs: 9 frames at
      // stride 2 give 5, and 3000 give 1500.
      int64_t len = static_cast<int64_t>(x[0].size()), out_len = (len - 1) / stride + 1;
      Mat y(kD, std::vector<double>(static_cast<size_t>(out_len)));
      for (int64_t o = 0; o < kD; ++o)
        for (int64_t t = 0; t < out_len; ++t) {
          double sum = B[static_cast<size_t>(o)];
          for (int64_t c = 0; c < in; ++c)
            for (int64_t k = 0; k < 3; ++k) {
              // The kernel is centred on t * stride. Positions before the start or past the end
              // are skipped, which amounts to padding with zeros.
              int64_t at = t * stride + k - 1;
              if (at >= 0 && at < len) sum += W[static_cast<size_t>((o * in + c) * 3 + k)] * x[static_cast<size_t>(c)][static_cast<size_t>(at)];
            }
          y[static_cast<size_t>(o)][static_cast<size_t>(t)] = gelu(sum);
        }
      return y;
    };
    Mat x(80, std::vector<double>(static_cast<size_t>(frames)));
    for (int64_t m = 0; m < 80; ++m)
      for (int64_t t = 0; t < frames; ++t) x[static_cast<size_t>(m)][static_cast<size_t>(t)] = mel[static_cast<size_t>(m * frames + t)];
    Mat c = conv(conv(x, "model.encoder.conv1", 80, 1), "model.encoder.conv2", kD, 2);
    auto pos = w("model.encoder.embed_positions.weight");
    Mat h(c[0].size(), std::vector<double>(kD));
    // The convolutions leave [channel][time], while attention needs [position][feature], so the
    // indices swap here as the position table is added.
    for (size_t t = 0; t < h.size(); ++t)
      for (size_t i = 0; i < static_cast<size_t>(kD); ++i) h[t][i] = c[i][t] + pos[t * kD + i];
    for (int l = 0; l < 2; ++l) {
      std::string p = "model.encoder.layers." + std::to_string(l);
      // The norm is applied to the input of the sublayer and the result is added to the
      // unnormalized h. Normalizing after the addition would be a different network.
      h = add(h, attention(norm(h, p + ".self_attn_layer_norm"), norm(h, p + ".self_attn_layer_norm"), p + ".self_attn", 2, false));
      h = add(h, mlp(norm(h, p + ".final_layer_norm"), p));
    }
    return norm(h, "model.encoder.layer_norm");
  }
  // Recomputes the whole token sequence from position 0, without a cache, and returns the scores
  // for the last position. A cached step of the engine is therefore compared against the full
  // prefix that led to it. The output has kVocab entries, so it suits the small vocabulary.
  std::vector<double> logits(const Mat& audio, const std::vector<int32_t>& tokens) const {
    auto emb = w("model.decoder.embed_tokens.weight"), pos = w("model.decoder.embed_positions.weight");
    Mat h(tokens.size(), std::vector<double>(kD));
    for (size_t t = 0; t < tokens.size(); ++t)
      for (size_t i = 0; i < static_cast<size_t>(kD); ++i) h[t][i] = emb[static_cast<size_t>(tokens[t]) * kD + i] + pos[t * kD + i];
    for (int l = 0; l < 2; ++l) {
      std::string p = "model.decoder.layers." + std::to_string(l);
      // Self-attention takes queries, keys and values from the same normalized input. In the
      // cross-attention below, the text side is normalized but the audio is used as it comes,
      // since encode ended with its own norm.
      Mat n = norm(h, p + ".self_attn_layer_norm");
      h = add(h, attention(n, n, p + ".self_attn", 2, true));
      h = add(h, attention(norm(h, p + ".encoder_attn_layer_norm"), audio, p + ".encoder_attn", 2, false));
      h = add(h, mlp(norm(h, p + ".final_layer_norm"), p));
    }
    h = norm(h, "model.decoder.layer_norm");
    std::vector<double> out(kVocab);
    for (int64_t v = 0; v < kVocab; ++v)
      for (int64_t i = 0; i < kD; ++i) out[static_cast<size_t>(v)] += emb[static_cast<size_t>(v * kD + i)] * h.back()[static_cast<size_t>(i)];
    return out;
  }

 private:
  safetensors::File file_;
};

// A tiny network (random norms included) beside its direct implementation, both given 9 frames of
// random spectrogram (5 audio positions after the strided convolution).
class WhisperNetwork : public ::testing::Test {
 protected:
  static constexpr int64_t kFrames = 9;

  // Writes the model, builds the engine and the reference from it, and encodes the same random
  // spectrogram with both. A failed ASSERT leaves this function but not the test, so callers check
  // HasFatalFailure before using model or ref.
  void load(int64_t max_target, uint32_t mel_seed) {
    write_model(tmp.path(), {.max_target = max_target, .winner = std::nullopt, .random_norms = true});
    auto config = parse_whisper_config(Json::parse(std::ifstream(tmp / "config.json")).dump());
    ASSERT_TRUE(config.ok());
    auto weights = safetensors::File::open(tmp / "model.safetensors");
    ASSERT_TRUE(weights.ok());
    auto built = WhisperModel::build(*weights, *config, 2);
    ASSERT_TRUE(built.ok()) << built.message();
    model.emplace(std::move(*built));
    ref.emplace(tmp / "model.safetensors");
    std::mt19937 rng(mel_seed);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    mel.resize(static_cast<size_t>(80 * kFrames));
    for (auto& v : mel) v = uni(rng);
    ASSERT_TRUE((*model)->encode(mel, kFrames).ok());
    audio = ref->encode(mel, kFrames);
    ASSERT_EQ(audio.size(), 5u);
  }
  // The tolerance combines an absolute and a relative part: for an expected value of 3 it is 2e-3
  // * (1 + 3) = 0.008.
  static void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-3 * (1.0 + std::abs(want[i]))) << i;
  }

  // Declared first and so destroyed last: the folder outlives the model and the reference built
  // from its files.
  test::TempDir tmp{"qm-stt-net"};
  std::optional<WhisperHandle> model;
  std::optional<Reference> ref;
  std::vector<float> mel;
  Reference::Mat audio;
};

TEST_F(WhisperNetwork, MatchesADirectImplementationWithAndWithoutTheCache) {
  load(16, 7);
  if (HasFatalFailure()) return;
  const std::vector<int32_t> tokens = {28, 29, 31, 32, 3, 17};
  // All at once.
  auto whole = (*model)->decode(tokens);
  ASSERT_TRUE(whole.ok()) << whole.message();
  expect_close(*whole, ref->logits(audio, tokens));
  // The prompt, then one token at a time through the cache.
  (*model)->reset_decoder();
  ASSERT_TRUE((*model)->decode(std::span(tokens).first(4)).ok());
  // n is the length of the prefix after the step. With n = 5 the engine receives the token at
  // index 4 alone, and the reference recomputes all five.
  for (size_t n = 5; n <= tokens.size(); ++n) {
    auto step = (*model)->decode(std::span(tokens).subspan(n - 1, 1));
    ASSERT_TRUE(step.ok());
    expect_close(*step, ref->logits(audio, std::vector<int32_t>(tokens.begin(), tokens.begin() + static_cast<long>(n))));
  }
  // Shorter audio after it: the steps attend over the new audio's positions only.
  const int64_t short_frames = 5;  // 3 audio positions
  // These are the first 400 values of the buffer read as 80 rows of 5, not the first 5 frames of
  // the old spectrogram. That does not matter, because both sides get the same numbers.
  const std::vector<float> short_mel(mel.begin(), mel.begin() + 80 * short_frames);
  // The decoder is not reset by hand here. The comparison below counts positions from 0, so it
  // holds only if encoding new audio also restarts the decoder.
  ASSERT_TRUE((*model)->encode(short_mel, short_frames).ok());
  auto short_audio = ref->encode(short_mel, short_frames);
  ASSERT_TRUE((*model)->decode(std::span(tokens).first(4)).ok());
  auto step = (*model)->decode(std::span(tokens).subspan(4, 1));
  ASSERT_TRUE(step.ok());
  expect_close(*step, ref->logits(short_audio, std::vector<int32_t>(tokens.begin(), tokens.begin() + 5)));
  // Past the positions, or outside the vocabulary: refused, not read out of bounds.
  (*model)->reset_decoder();
  // One token more than the 16 positions, then the first id past a vocabulary of 0 to 39, then a
  // frame count that does not match the 720 values passed.
  EXPECT_EQ((*model)->decode(std::vector<int32_t>(17, 1)).message(), "the tokens run past the model's 16 positions");
  EXPECT_EQ((*model)->decode(std::vector<int32_t>{40}).message(), "token 40 is outside the vocabulary");
  EXPECT_EQ((*model)->encode(mel, kFrames + 1).message(), "the spectrogram is not 80 rows");
}

// Many tokens at once (the attention kernel's tiled form, from 64 queries) after a longer run: the
// rows past the tokens, left from that run or never written, stay hidden.
TEST_F(WhisperNetwork, ManyTokensAtOnceMatchTheDirectImplementation) {
  load(96, 11);
  if (HasFatalFailure()) return;
  std::vector<int32_t> tokens(90);
  // 7 and 40 share no factor, so the sequence runs through all 40 ids before repeating: 3, 10, 17
  // and so on.
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<int32_t>((i * 7 + 3) % kVocab);
  // 90 rows written, then 80 tokens from the start: rows 80 to 89 hold the first run's keys, and rows
  // from 90 on were never written.
  ASSERT_TRUE((*model)->decode(tokens).ok());
  (*model)->reset_decoder();
  // Eighty tokens are still enough for the tiled form, while leaving ten stale rows behind them
  // for the mask to hide.
  tokens.resize(80);
  auto got = (*model)->decode(tokens);
  ASSERT_TRUE(got.ok()) << got.message();
  expect_close(*got, ref->logits(audio, tokens));
}

// Greedy decoding of a whole 30-second window, step by step through the decoder's cache, against
// Whisper written in PyTorch from its published description (tests/local_stt/torch_whisper.py):
// every step's logits within 2e-3 (relative, plus 2e-3 absolute) and the same tokens chosen. The
// weight matrices stored in 16 bits stay so in the engine, which multiplies them by its activations
// rounded to 16 bits as well; the reference computes in 32 bits from the same 16-bit weights.
class WhisperAgainstTorch : public ::testing::TestWithParam<safetensors::Dtype> {};
// The stored type becomes the suffix of the test name, so a failure shows which storage it belongs
// to.
INSTANTIATE_TEST_SUITE_P(Matrices, WhisperAgainstTorch,
                         ::testing::Values(safetensors::Dtype::F32, safetensors::Dtype::F16),
                         [](const auto& info) { return std::string(safetensors::dtype_name(info.param)); });

TEST_P(WhisperAgainstTorch, GreedyDecodingAgrees) {
  if (!test::torch_python()) GTEST_SKIP() << test::kNoTorch;
  test::TempDir tmp{"qm-stt-torch"};
  // The four prompt tokens and twelve generated ones fit in the 24 positions.
  write_model(tmp.path(), {.max_target = 24, .winner = std::nullopt, .seed = 5, .matrices = GetParam(), .random_norms = true});
  auto config = parse_whisper_config(Json::parse(std::ifstream(tmp / "config.json")).dump());
  ASSERT_TRUE(config.ok());
  auto weights = safetensors::File::open(tmp / "model.safetensors");
  ASSERT_TRUE(weights.ok());
  auto model = WhisperModel::build(*weights, *config, 2);
  ASSERT_TRUE(model.ok()) << model.message();

  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  std::vector<float> mel(static_cast<size_t>(80 * kChunkFrames));
  for (auto& v : mel) v = uni(rng);
  ASSERT_TRUE((*model)->encode(mel, kChunkFrames).ok());
  std::vector<int32_t> tokens = {28, 29, 31, 32};
  std::vector<std::vector<float>> steps;
  auto logits = (*model)->decode(tokens);
  // steps[k] holds the logits computed after 4 + k tokens. The choice made from them is appended
  // and fed back alone, so steps after the first go through the cache.
  for (int step = 0; step < 12; ++step) {
    ASSERT_TRUE(logits.ok()) << logits.message();
    steps.push_back(*logits);
    // On a tie the lowest id wins, since max_element returns the first maximum. The search for the
    // reference's choice below does the same.
    const auto next = static_cast<int32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin());
    tokens.push_back(next);
    logits = (*model)->decode(std::vector<int32_t>{next});
  }
  tokens.pop_back();  // the last choice was not fed to the reference's positions

  test::write_floats(tmp / "mel.f32", mel);
  std::string list;
  for (int32_t t : tokens) list += (list.empty() ? "" : ",") + std::to_string(t);
  ASSERT_TRUE(test::run_torch_script("local_stt/torch_whisper.py",
                                     {tmp.path().string(), (tmp / "mel.f32").string(), std::to_string(kChunkFrames),
                                      list, (tmp / "logits.f32").string()},
                                     tmp / "log.txt"))
      << test::read_log(tmp / "log.txt");
  const auto want = test::read_floats(tmp / "logits.f32");
  // The reference returns one row of logits for each token it was given, prompt included: 15 rows
  // here.
  ASSERT_EQ(want.size(), tokens.size() * static_cast<size_t>(kVocab));
  for (size_t k = 0; k < steps.size(); ++k) {
    // Row 3 belongs to the last prompt token and matches the engine's first step, so step k
    // matches row 3 + k.
    const size_t row = (3 + k) * static_cast<size_t>(kVocab);
    for (size_t v = 0; v < static_cast<size_t>(kVocab); ++v)
      ASSERT_NEAR(steps[k][v], want[row + v], 2e-3 * (1.0 + std::abs(want[row + v]))) << "step " << k << " token " << v;
    const auto best = std::max_element(want.begin() + static_cast<std::ptrdiff_t>(row),
                                       want.begin() + static_cast<std::ptrdiff_t>(row + kVocab)) -
                      (want.begin() + static_cast<std::ptrdiff_t>(row));
    // tokens[4 + k] is the choice made at step k. The choice of the last step was removed above,
    // so for k = 11 the logits are compared but the choice is not.
    if (4 + k < tokens.size()) {
      EXPECT_EQ(best, tokens[4 + k]) << "step " << k;
    }
  }
}

shell::Payload raw(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  return shell::RawPayload{std::move(body), shell::Headers(headers.begin(), headers.end())};
}

// Gives the raw bytes of 32-bit float samples of a sine at 16 kHz, the form in which a request
// body carries audio.
std::string audio(size_t samples, float freq = 440.0f) {
  std::vector<float> v(samples);
  for (size_t i = 0; i < samples; ++i) v[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * freq * static_cast<float>(i) / 16000.0f);
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// Runs requests against a private data folder. Model folders are written under dir(id), run()
// sends a request through the command, and loaded() and resident() then look at the two places a
// model leaves a trace: the engine slot and the residency registry.
class SttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string, because the pointer from getenv may not survive the
    // setenv that follows.
    old_ = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    // Tests run side by side; a few threads each keep the machine from thrashing.
    set_stt_threads(2);
  }
  void TearDown() override {
    // The registry is reached through free functions and is not part of the fixture, so an entry
    // left behind could be seen by a later test in the same process.
    residency::residency_forget(residency::ResidencySlot::speech_to_text);
    if (old_)
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  // Dereferences the result unchecked, so it is for valid ids. Tests of invalid ids go through
  // run().
  fs::path dir(const std::string& id) { return *stt_model_dir(paths_, id); }
  // Without a language no header is sent at all, while an empty string sends an empty header. The
  // two have different outcomes in the language test.
  Result<std::string> run(const std::string& model, std::string body = "", std::optional<std::string> language = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers = {{"x-model", model}};
    if (language) headers.emplace_back("x-language", *language);
    return transcribe_request(state_, paths_, raw(std::move(body), headers));
  }
  // Takes the engine lock for the check, so it must be called after a lock held by the test has
  // been released. A poisoned lock counts as not loaded.
  bool loaded(const std::string& id) {
    auto lock = state_.engine.lock();
    return lock.ok() && lock.value()->has_value() && (*lock.value())->model_id == id;
  }
  static bool resident() {
    for (const auto& r : residency::resident_models())
      if (r.slot == "speech-to-text") return true;
    return false;
  }

  test::TempDir data_{"qm-stt"};
  std::optional<std::string> old_;
  shell::PathResolver paths_;
  LocalSttState state_;
};

// The text of a random network means nothing, so transcripts are compared with each other: the
// first run loads the model, the second reuses it, and a separate state builds its own engine.
TEST_F(SttTest, RandomModelTranscribesDeterministically) {
  write_model(dir("tiny"), {});
  auto first = run("tiny", audio(16000));
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_TRUE(loaded("tiny"));
  EXPECT_TRUE(resident());
  auto second = run("tiny", audio(16000));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  // A second engine built from the same files agrees.
  LocalSttState other;
  auto third = transcribe_request(other, paths_, raw(audio(16000), {{"x-model", "tiny"}}));
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*first, *third);
  // Special tokens are never in the transcript.
  EXPECT_EQ(first->find("<|"), std::string::npos);
}

TEST_F(SttTest, AudioPastThirtySecondsIsTranscribedWindowAfterWindow) {
  // Without timestamp tokens each window is heard whole: 70 s are three windows of eight tokens.
  write_model(dir("chatty"), {.max_target = 16, .winner = kSpaceA});
  std::string eight = "a a a a a a a a";
  // 480,000 samples are exactly 30 seconds and fill one window; one more sample opens a second.
  // The text of the windows is joined with a space. At 70 seconds there are two full windows and
  // one of 10 seconds.
  EXPECT_EQ(run("chatty", audio(480000)).value_or("?"), eight);
  EXPECT_EQ(run("chatty", audio(480001)).value_or("?"), eight + " " + eight);
  EXPECT_EQ(run("chatty", audio(70 * 16000)).value_or("?"), eight + " " + eight + " " + eight);
  // A random multilingual model decodes with timestamps, which are not in the text.
  write_model(dir("multi"), {.max_target = 24, .winner = std::nullopt, .multilingual = true});
  auto long_text = run("multi", audio(70 * 16000), "de");
  ASSERT_TRUE(long_text.ok()) << long_text.message();
  EXPECT_EQ(long_text->find("<|"), std::string::npos);
  // An empty body is thirty seconds of silence.
  write_model(dir("tiny"), {});
  auto silence = run("tiny", "");
  // The body is 480,000 floats of four bytes, and a float whose bytes are all zero is 0.0, so this
  // is thirty seconds of silence spelled out.
  auto zeros = run("tiny", std::string(480000 * 4, '\0'));
  ASSERT_TRUE(silence.ok() && zeros.ok());
  EXPECT_EQ(*silence, *zeros);
}

TEST_F(SttTest, HostileAudioGivesTextOrAClearError) {
  write_model(dir("tiny"), {});
  const auto samples = [](std::vector<float> v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name, body;
  };
  const Case cases[] = {
      {"one sample", samples({0.5f})},
      {"one second and one sample past the window", audio(480001)},
      {"a NaN among the samples", samples({0.1f, nan, 0.2f})},
      {"infinities", samples(std::vector<float>(1600, inf))},
      {"the largest floats", samples(std::vector<float>(1600, std::numeric_limits<float>::max()))},
      {"subnormal floats", samples(std::vector<float>(1600, std::numeric_limits<float>::denorm_min()))},
  };
  for (const auto& c : cases) {
    auto got = run("tiny", c.body);
    // The case name selects the expectation, so renaming a case here means changing this
    // condition. Non-finite samples must be refused; extreme but finite ones may give either a
    // transcript or an error, as long as the error has a message.
    if (c.name == "a NaN among the samples" || c.name == "infinities") {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.message(), "the samples are not all finite numbers") << c.name;
    } else if (got.ok()) {
      EXPECT_EQ(got->find("<|"), std::string::npos) << c.name;
    } else {
      EXPECT_FALSE(got.message().empty()) << c.name;
    }
  }
  // Neither the refused bodies nor the odd ones may cost the loaded engine.
  EXPECT_TRUE(loaded("tiny"));
}

TEST(LongForm, TheNextWindowStartsAtTheLastCompletePairOfTimestamps) {
  constexpr int32_t T = 1000;  // the first timestamp token
  constexpr size_t kWindow = 480000;
  struct Case {
    std::vector<int32_t> tokens;
    size_t advance;
  } cases[] = {
      {{T, 5, 6, T + 100, T + 100, 7, T + 250, T + 250, 8}, 250 * 320},  // cut inside the last segment
      {{T, 5, T + 100, T + 120, 6, T + 300}, kWindow},                    // a single timestamp ends it
      {{T, 5, 6, T + 100}, kWindow},                                      // no pair at all
      {{5, 6, 7}, kWindow},                                               // no timestamps
      {{}, kWindow},
      {{T, T, 5}, kWindow},  // a pair at zero would not move
  };
  for (const auto& c : cases) EXPECT_EQ(window_advance(c.tokens, T, kWindow), c.advance) << c.tokens.size();
  // With no timestamp token known, ids that look like a pair are ordinary tokens and the whole
  // window is consumed.
  EXPECT_EQ(window_advance(std::vector<int32_t>{T, 5, T + 10, T + 10, 6}, std::nullopt, kWindow), kWindow);
  // The last window is shorter; an advance never passes it.
  EXPECT_EQ(window_advance(std::vector<int32_t>{T, 5, T + 1400, T + 1400, 6}, T, 16000), 16000u);
}

TEST(LongForm, TenHoursAreRefusedWithAClearMessage) {
  // The limit itself is accepted. Ten hours are 576,000,000 samples.
  EXPECT_TRUE(check_audio_length(kMaxAudioSamples).ok());
  EXPECT_EQ(check_audio_length(size_t{10} * 3600 * 16000).message(),
            "the audio is longer than 2 hours: split it into shorter recordings");
  EXPECT_TRUE(check_audio_length(0).ok());
}

TEST_F(SttTest, DecodingStopsAtTheStepLimitOrEndOfText) {
  // max_target_positions 16: at most 8 generated tokens.
  write_model(dir("chatty"), {.max_target = 16, .winner = kSpaceA});
  EXPECT_EQ(run("chatty").value_or("?"), "a a a a a a a a");  // trimmed at both ends
  // Half of 11 is rounded down, so five tokens are generated.
  write_model(dir("odd"), {.max_target = 11, .winner = kA});
  EXPECT_EQ(run("odd").value_or("?"), "aaaaa");
  // The end token wins at the first step, so the transcript is empty and the request still
  // succeeds.
  write_model(dir("quiet"), {.winner = kEnd});
  EXPECT_EQ(run("quiet").value_or("?"), "");
  // A special token wins each step. Decoding runs to its limit, but special tokens have no place
  // in the text, so nothing remains.
  write_model(dir("special"), {.max_target = 8, .winner = kDe});
  EXPECT_EQ(run("special").value_or("?"), "");
}

TEST_F(SttTest, LanguageHeader) {
  write_model(dir("multi"), {.winner = kA, .multilingual = true});
  EXPECT_TRUE(run("multi", "", std::nullopt).ok());  // the model finds the language
  EXPECT_TRUE(run("multi", "", "de").ok());
  // The first two codes fail the check on their characters. The empty one and "fr" pass that check
  // and fail later, when the tokenizer is asked for the matching language token.
  struct Case {
    std::string code, message;
  } cases[] = {
      {"EN", "invalid language code: EN"},
      {"e-n", "invalid language code: e-n"},
      {"", "tokenizer is missing token <||>"},
      {"fr", "tokenizer is missing token <|fr|>"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("multi", "", c.code).message(), c.message) << c.code;
  // A failed transcription leaves the engine loaded.
  EXPECT_TRUE(loaded("multi"));
  // An English-only model takes no language token: any language asked for is not used.
  write_model(dir("tiny"), {.winner = kA});
  EXPECT_EQ(run("tiny", "", "fr").value_or("?"), std::string(8, 'a'));
}

TEST_F(SttTest, PromptsFollowTheModelsOwnRules) {
  // With kGerman favoured at each step, language detection has a known answer, and a prompt built
  // without a requested language must contain it.
  write_model(dir("multi"), {.winner = kGerman, .multilingual = true});
  // Loads the model directly, outside the engine slot, so the prompt functions can be called on
  // their own.
  auto multi = load_whisper(paths_, "multi");
  ASSERT_TRUE(multi.ok()) << multi.message();
  const std::vector<float> silence(16000, 0.0f);
  // The model's likeliest language token after the start of the transcript.
  EXPECT_EQ(detect_language(*multi, silence).value_or("?"), "de");
  EXPECT_EQ(whisper_prompt(*multi, std::nullopt, false).value_or({}),
            (std::vector<int32_t>{kSot, kGerman, kTranscribe, kNoTimestamps}));
  EXPECT_EQ(whisper_prompt(*multi, "en", false).value_or({}),
            (std::vector<int32_t>{kSot, kEnglish, kTranscribe, kNoTimestamps}));
  // The last argument asks for timestamps; when it is true, "<|notimestamps|>" is left out of the
  // prompt.
  EXPECT_EQ(whisper_prompt(*multi, "en", true).value_or({}), (std::vector<int32_t>{kSot, kEnglish, kTranscribe}));
  // English-only: the start of the transcript and, without timestamps, "<|notimestamps|>".
  write_model(dir("tiny"), {.winner = kA});
  auto english = load_whisper(paths_, "tiny");
  ASSERT_TRUE(english.ok()) << english.message();
  // 28 is "<|startoftranscript|>" and 32 is "<|notimestamps|>" in the small vocabulary. The
  // requested "de" leaves no trace in the prompt.
  EXPECT_EQ(whisper_prompt(*english, "de", false).value_or({}), (std::vector<int32_t>{28, 32}));
  EXPECT_EQ(whisper_prompt(*english, std::nullopt, true).value_or({}), (std::vector<int32_t>{28}));
}

TEST_F(SttTest, TheRegistryCountsWhatTheEngineHolds) {
  write_model(dir("tiny"), {.max_target = 16, .winner = std::nullopt});
  ASSERT_TRUE(run("tiny", audio(16000)).ok());
  uint64_t counted = 0;
  for (const auto& r : residency::resident_models())
    if (r.slot == "speech-to-text") counted = r.bytes;
  // Taken after the request has returned, since the request needs this lock itself. It is held
  // while the model is read through the slot.
  auto lock = state_.engine.lock();
  ASSERT_TRUE(lock.ok() && lock.value()->has_value());
  const uint64_t held = (*lock.value())->model->held_bytes();
  EXPECT_EQ(counted, held);
  // At least the 32-bit weights, the 16-bit audio keys and values (2 layers x 2 x 64 x 1500) and the
  // decoder cache, and the encoder's patches of the spectrogram (80 x 3 x 3000).
  const uint64_t weights = fs::file_size(dir("tiny") / "model.safetensors");
  // The audio keys and values take 2 * 2 * 64 * 1500 * 2 = 768,000 bytes and the patches 80 * 3 *
  // 3000 * 4 = 2,880,000. The comparison is strict, which leaves room for the decoder cache.
  EXPECT_GT(held, weights + 2 * 2 * 64 * 1500 * 2 + 80 * 3 * 3000 * 4);
  // The estimate made before loading is of the same size.
  auto estimate = stt_memory_estimate(dir("tiny"));
  ASSERT_TRUE(estimate.ok()) << estimate.message();
  // The estimate only has to be within a factor of two in either direction, unlike the registry's
  // count, which must match exactly.
  EXPECT_GT(*estimate, held / 2);
  EXPECT_LT(*estimate, held * 2);
}

// Weight matrices stored in 16 bits are held in 16 bits, and both the estimate and the registry count
// them so: two bytes less per matrix value than the same model stored in 32 bits.
TEST_F(SttTest, MatricesStoredIn16BitsAreHeldAndCountedIn16Bits) {
  write_model(dir("full"), {.winner = kA});
  write_model(dir("half"), {.winner = kA, .matrices = safetensors::Dtype::F16});
  uint64_t matrix_values = 0;
  {
    auto file = safetensors::File::open(dir("half") / "model.safetensors");
    ASSERT_TRUE(file.ok());
    // Counts the values that were actually stored in 16 bits, so the expected saving follows
    // write_model's choice of matrices without repeating its rule here.
    for (const auto& [name, tensor] : file->tensors())
      if (tensor.dtype == safetensors::Dtype::F16) matrix_values += static_cast<uint64_t>(tensor.elements());
  }
  ASSERT_GT(matrix_values, 0u);
  auto full_estimate = stt_memory_estimate(dir("full"));
  auto half_estimate = stt_memory_estimate(dir("half"));
  ASSERT_TRUE(full_estimate.ok() && half_estimate.ok());
  // The two models differ in storage alone, so whatever else is counted cancels out and 4 - 2 = 2
  // bytes per matrix value remain.
  EXPECT_EQ(*full_estimate - *half_estimate, 2 * matrix_values);

  // Runs a request so that the model is loaded and registered, then reads the slot's size. Loading
  // the second model replaces the first in the slot, so the sizes are read one after the other.
  auto held = [&](const std::string& id) -> uint64_t {
    EXPECT_TRUE(run(id, audio(16000)).ok());
    for (const auto& r : residency::resident_models())
      if (r.slot == "speech-to-text") return r.bytes;
    return 0;
  };
  const uint64_t full = held("full");
  const uint64_t half = held("half");
  EXPECT_EQ(full - half, 2 * matrix_values);
}

TEST_F(SttTest, RequestRefusals) {
  auto msg = [&](shell::Payload p) { return transcribe_request(state_, paths_, p).message(); };
  // No model folder exists yet, so this error also shows that the body is checked before the model
  // is looked up.
  EXPECT_EQ(msg(raw("12345", {{"x-model", "tiny"}})), "the samples are not whole 4-byte floats");
  // Array elements must be integers from 0 to 255; too large, negative, text and fractional values
  // are refused with the same message.
  EXPECT_EQ(msg(Json::array({0, 0, 256, 0})), "expected the samples' bytes");
  EXPECT_EQ(msg(Json::array({0, 0, -1, 0})), "expected the samples' bytes");
  EXPECT_EQ(msg(Json::array({0, 0, "a", 0})), "expected the samples' bytes");
  EXPECT_EQ(msg(Json::array({0, 0, 1.5, 0})), "expected the samples' bytes");
  EXPECT_EQ(msg(Json{{"bytes", 1}}), "expected the samples' bytes");
  // The bytes of a JSON array pass; it carries no headers, so the model is missing.
  EXPECT_EQ(msg(Json::array({0, 0, 128, 63})), "no model given");
  EXPECT_EQ(msg(Json::array({0, 0, 128})), "the samples are not whole 4-byte floats");
  EXPECT_EQ(msg(raw("", {})), "no model given");
  // A model header with non-ASCII or control characters is treated as if it had not been sent.
  EXPECT_EQ(msg(raw("", {{"x-model", "tiny\xC3\xA9"}})), "no model given");
  EXPECT_EQ(msg(raw("", {{"x-model", "ti\nny"}})), "no model given");
  // A language header that is not plain text counts as absent: English.
  write_model(dir("tiny"), {.winner = kA});
  EXPECT_TRUE(transcribe_request(state_, paths_, raw("", {{"x-model", "tiny"}, {"x-language", "d\x01"}})).ok());
  // This header is plain text, so it is read and then fails the check on its characters, even
  // though an English-only model would not use the language.
  EXPECT_EQ(msg(raw("", {{"x-model", "tiny"}, {"x-language", "d e"}})), "invalid language code: d e");
}

TEST_F(SttTest, ModelIdRule) {
  // An id of 128 characters is one too many; the 127 tried below are accepted.
  for (std::string id : {std::string(".hidden"), std::string("a..b"), std::string(128, 'm'), std::string("a/b"), std::string("")}) {
    // An empty header value is present but names no valid id.
    EXPECT_EQ(run(id).message(), "invalid stt model id: " + id);
  }
  // 127 characters pass the rule; the folder is simply not there.
  auto long_id = run(std::string(127, 'm'));
  // rfind with position 0 can match at the start of the string alone, so this is a prefix test.
  // The rest of the message depends on the system.
  EXPECT_EQ(long_id.message().rfind("read config.json: ", 0), 0u) << long_id.message();
}

TEST_F(SttTest, LoadFailuresLeaveNoEngineAndNoResidency) {
  write_model(dir("good"), {.winner = kA});
  ASSERT_TRUE(run("good").ok());
  ASSERT_TRUE(resident());

  // Writes a complete model, lets the damage function spoil one part of it, and returns the error
  // of the request that tries to load it. The expected prefix shows which stage of loading
  // stopped.
  auto broken = [&](const std::string& id, auto damage) {
    write_model(dir(id), {.winner = kA});
    damage(dir(id));
    return run(id).message();
  };
  auto starts = [](const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; };
  EXPECT_TRUE(starts(broken("noconfig", [](const fs::path& d) { fs::remove(d / "config.json"); }), "read config.json: "));
  EXPECT_FALSE(loaded("good"));  // the old engine was dropped before the load
  EXPECT_FALSE(resident());
  EXPECT_TRUE(starts(broken("badconfig", [](const fs::path& d) { std::ofstream(d / "config.json") << "{\"d_model\": 64}"; }),
                     "parse config.json: "));
  EXPECT_TRUE(starts(broken("badtok", [](const fs::path& d) { std::ofstream(d / "tokenizer.json") << "[]"; }),
                     "load tokenizer.json: "));
  EXPECT_EQ(broken("mels", [](const fs::path& d) {
              auto c = Json::parse(std::ifstream(d / "config.json"));
              // 100 is within the range the config reader accepts, so the refusal comes from a
              // later check on the supported filter banks.
              c["num_mel_bins"] = 100;
              std::ofstream(d / "config.json") << c.dump();
            }),
            "unsupported num_mel_bins: 100");
  EXPECT_TRUE(starts(broken("badweights", [](const fs::path& d) { std::ofstream(d / "model.safetensors") << "junk"; }),
                     "map safetensors: "));
  EXPECT_EQ(broken("shape",
                   [](const fs::path& d) {
                     auto c = Json::parse(std::ifstream(d / "config.json"));
                     // The weights keep their feed-forward width of 128, so the config and the
                     // tensor now disagree. The message gives the stored shape first and the
                     // expected one second.
                     c["encoder_ffn_dim"] = 96;
                     std::ofstream(d / "config.json") << c.dump();
                   }),
            "load whisper: tensor model.encoder.layers.0.fc1.weight has shape [128, 64], expected [96, 64]");
  EXPECT_EQ(broken("missing",
                   [](const fs::path& d) {
                     // A well-formed weights file with a single tensor: opening it succeeds, and
                     // the failure comes from looking up the tensors.
                     std::vector<safetensors::Named> none = {{"model.encoder.conv1.bias", {kD}, std::vector<float>(kD)}};
                     ASSERT_TRUE(safetensors::write(d / "model.safetensors", none).ok());
                   }),
            "load whisper: missing tensor model.encoder.conv1.weight");
  EXPECT_FALSE(resident());
  auto lock = state_.engine.lock();
  ASSERT_TRUE(lock.ok());
  EXPECT_FALSE(lock.value()->has_value());
}

// Rewrites an otherwise complete model with one value replaced by NaN. The load has to name the
// tensor, and neither the engine slot nor the registry may keep a trace.
TEST_F(SttTest, WeightsThatAreNotNumbersAreRefusedAtLoad) {
  write_model(dir("damaged"), {.winner = kA});
  auto file = safetensors::File::open(dir("damaged") / "model.safetensors");
  ASSERT_TRUE(file.ok());
  std::vector<safetensors::Named> tensors;
  for (const auto& [name, tensor] : file->tensors()) {
    // Copies the values out of the file, so they remain usable after it is closed.
    auto values = std::move(safetensors::to_f32(tensor)).value();
    if (name == "model.decoder.layers.1.fc2.weight") values[7] = std::numeric_limits<float>::quiet_NaN();
    tensors.push_back({name, tensor.shape, std::move(values)});
  }
  // Replacing the result releases the open file before the same path is written again.
  file = fail("closed");
  ASSERT_TRUE(safetensors::write(dir("damaged") / "model.safetensors", tensors).ok());
  EXPECT_EQ(run("damaged").message(),
            "load whisper: tensor model.decoder.layers.1.fc2.weight holds values that are not finite numbers");
  EXPECT_FALSE(loaded("damaged"));
  EXPECT_FALSE(resident());
}

TEST_F(SttTest, TranscriptionFailuresKeepTheEngine) {
  // Fewer audio positions than thirty seconds need.
  write_model(dir("short"), {.winner = kA, .max_source = 1000});
  // The empty body stands for thirty seconds, which needs 1500 positions where the model has 1000.
  // That shows up while encoding, after the load has succeeded.
  EXPECT_EQ(run("short").message(), "encoder: the audio runs past the model's 1000 positions");
  EXPECT_TRUE(loaded("short"));
  // A prompt token the network has no row for.
  write_model(dir("wide"), {.winner = kA});
  auto tok = tokenizer_json();
  // Entry 5 is "<|notimestamps|>", which the English prompt includes. Id 45 is past the network's
  // 40 rows; the load accepts this tokenizer, and the decoder refuses the token when it is used.
  tok["added_tokens"][5]["id"] = 45;
  std::ofstream(dir("wide") / "tokenizer.json") << tok.dump();
  EXPECT_EQ(run("wide").message(), "decoder: token 45 is outside the vocabulary");
  EXPECT_TRUE(loaded("wide"));
  EXPECT_TRUE(resident());
}

TEST_F(SttTest, SameModelLoadsOnceAndSwitchingReloads) {
  write_model(dir("one"), {.winner = kA});
  write_model(dir("two"), {.winner = kSpaceA});
  ASSERT_EQ(run("one").value_or("?"), std::string(8, 'a'));
  // With its files gone the loaded model still answers: no second load.
  fs::remove_all(dir("one"));
  ASSERT_EQ(run("one").value_or("?"), std::string(8, 'a'));
  // There is one engine slot, so loading the second model pushes out the first.
  ASSERT_EQ(run("two").value_or("?"), "a a a a a a a a");
  EXPECT_TRUE(loaded("two"));
  // Back to the first: it is loaded again, and now fails.
  EXPECT_EQ(run("one").message().rfind("read config.json: ", 0), 0u);
  // The second model is gone as well, because the slot is emptied before a load is tried and the
  // failed load put nothing in its place.
  EXPECT_FALSE(loaded("one"));
  EXPECT_FALSE(loaded("two"));
}

TEST_F(SttTest, ConcurrentRequestsTakeTurns) {
  write_model(dir("tiny"), {.max_target = 8, .winner = kA});
  // The results start as failures, so a thread that did not run would be noticed. Each thread
  // writes its own element and the vector is not resized, so the writes do not clash.
  std::vector<Result<std::string>> results(3, fail("not run"));
  {
    // The threads join when this scope ends, so the results are complete before they are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = run("tiny", audio(8000)); });
  }
  for (const auto& r : results) EXPECT_EQ(r.value_or("?"), "aaaa");
  EXPECT_TRUE(loaded("tiny"));
}

TEST_F(SttTest, PoisonedLock) {
  // Marks the lock as poisoned; a request must then report the state as an error and not try to
  // load the model.
  state_.engine.poison();
  EXPECT_EQ(run("tiny").message(), "stt engine poisoned");
}

TEST_F(SttTest, ResidencyUnloaderEmptiesAnIdleEngineButNotABusyOne) {
  write_model(dir("tiny"), {.winner = kA});
  ASSERT_TRUE(run("tiny").ok());
  // Forces the registry to make room. The request itself fails in both uses below, so what matters
  // is its side effect on the other slots; the mesh slot is forgotten afterwards so that it leaves
  // no entry.
  auto squeeze = [] {
    // Asking for more than any budget makes the registry try every other slot's unloader.
    auto r = residency::residency_acquire(residency::ResidencySlot::mesh, UINT64_MAX / 2, [] { return true; });
    residency::residency_forget(residency::ResidencySlot::mesh);
    return r;
  };
  {
    auto held = state_.engine.lock();
    ASSERT_TRUE(held.ok());
    // The call returns while this thread holds the engine lock, so the unloader must give up on a
    // busy engine; waiting for the lock would hang here.
    EXPECT_FALSE(squeeze().ok());
  }
  EXPECT_TRUE(loaded("tiny"));  // busy: kept
  EXPECT_TRUE(resident());
  // The lock was released at the end of the scope above, so the same request now finds the engine
  // idle. It still fails, since dropping a model cannot free that much.
  EXPECT_FALSE(squeeze().ok());
  EXPECT_FALSE(loaded("tiny"));  // idle: dropped
  EXPECT_FALSE(resident());
  // The next request loads it again.
  EXPECT_TRUE(run("tiny").ok());
  EXPECT_TRUE(loaded("tiny"));
}

}  // namespace
}  // namespace qm::local_stt
