// The PaddleOCR-VL network: its position ids, patch layout and merge order checked by hand, and a
// tiny random-weight model (the published tensor names with small dimensions) run end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "ggml.h"
#include "local_ai/residency/residency.h"
#include "local_ocr/model_dir.h"
#include "local_ocr/paddle.h"
#include "local_ocr/paddle_net.h"
#include "local_ocr/recognize.h"
#include "local_ocr/support.h"
#include "support/damaged_safetensors.h"
#include "support/hostile_pictures.h"
#include "ggml_kit/ggml_kit.h"
#include "safetensors/safetensors.h"

namespace qm::local_ocr {
namespace {

namespace fs = std::filesystem;
namespace res = local_ai::residency;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- pieces checked by hand ----

TEST(PaddlePositions, VisionGridIsRowsThenColumns) {
  // The 24 values are four runs of six, one value per patch in each run: rows, columns, then both
  // again. Patch 5 (row 1, column 2) reads 1, 2, 1, 2 at indices 5, 11, 17 and 23.
  EXPECT_EQ(paddle::vision_rope_positions(2, 3),
            (std::vector<int32_t>{0, 0, 0, 1, 1, 1, 0, 1, 2, 0, 1, 2, 0, 0, 0, 1, 1, 1, 0, 1, 2, 0, 1, 2}));
}

TEST(PaddlePositions, PromptTextRunsOnAndThePictureSpansItsGrid) {
  const int64_t I = 9;
  const std::vector<int64_t> ids{1, 2, I, I, I, I, I, I, 3, 4};
  // The result is laid out axis by axis, not token by token: with ten ids, values 0 to 9 are time,
  // 10 to 19 row and 20 to 29 column. The six placeholders must match the 2 x 3 grid passed beside
  // them.
  const auto p = paddle::prompt_rope_positions(ids, I, 2, 3);
  // The picture starts at position 2 and holds that one time value throughout. Text resumes at 2 +
  // max(2, 3) = 5, past the longer side of the grid, so no later token shares a position with a
  // patch.
  const std::vector<int32_t> t{0, 1, 2, 2, 2, 2, 2, 2, 5, 6};
  const std::vector<int32_t> h{0, 1, 2, 2, 2, 3, 3, 3, 5, 6};
  const std::vector<int32_t> w{0, 1, 2, 3, 4, 2, 3, 4, 5, 6};
  EXPECT_EQ(std::vector<int32_t>(p.ids.begin(), p.ids.begin() + 10), t);
  EXPECT_EQ(std::vector<int32_t>(p.ids.begin() + 10, p.ids.begin() + 20), h);
  EXPECT_EQ(std::vector<int32_t>(p.ids.begin() + 20, p.ids.begin() + 30), w);
  // Ten tokens use positions only up to 6, so the first generated token sits at 7. Decoding that
  // counted tokens would continue from 10.
  EXPECT_EQ(p.next, 7);
  // Text only: one running position.
  const auto text = paddle::prompt_rope_positions(std::vector<int64_t>{4, 5}, I, 2, 3);
  // Two ids give four runs of two: the three axes agree for plain text, and the fourth run is
  // zero. The grid size passed in has no effect without a placeholder.
  EXPECT_EQ(text.ids, (std::vector<int32_t>{0, 1, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(text.next, 2);
}

TEST(PaddlePatches, PatchesAreRowMajorWithChannelRowColumnInside) {
  // 3 x 28 x 14: two patches, one above the other. Value = channel * 1000 + row * 14 + column.
  std::vector<float> pixels(3 * 28 * 14);
  // The picture is planar: a whole 28 x 14 channel comes before the next, so pixel (c, y, x) lies
  // at (c * 28 + y) * 14 + x. Each value spells out its own origin, which makes a misplaced one
  // easy to trace.
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 28; ++y)
      for (int x = 0; x < 14; ++x) pixels[(c * 28 + y) * 14 + x] = static_cast<float>(c * 1000 + y * 14 + x);
  const auto p = paddle::patchify(pixels, 28, 14, 14);
  // One patch holds 3 * 14 * 14 = 588 values, and 28 rows make two patches.
  ASSERT_EQ(p.size(), 2u * 588);
  EXPECT_EQ(p[0], 0.0f);
  EXPECT_EQ(p[1], 1.0f);
  EXPECT_EQ(p[14], 14.0f);         // second row of the first patch
  EXPECT_EQ(p[196], 1000.0f);      // second channel
  EXPECT_EQ(p[588], 196.0f);       // the second patch starts at row 14
  // Offset 196 + 15 inside a patch is channel 1, row 1, column 1. The second patch begins at
  // picture row 14, so this is picture row 15: 1000 + 210 + 1 = 1211.
  EXPECT_EQ(p[588 + 196 + 15], 1000.0f + 15 * 14 + 1);
}

TEST(PaddlePatches, MergeGathersEachBlockRowByRow) {
  // A 4 x 2 grid (cols x rows) of 2-wide vectors: patch (r, c) holds (10 * (r * 4 + c), 10 * (r * 4 + c) + 1).
  std::vector<float> grid(16);
  // The index i equals r * 4 + c, so patches run along a row first and a vector's first value
  // divided by 10 is its patch number.
  for (int i = 0; i < 8; ++i) {
    grid[2 * i] = static_cast<float>(10 * i);
    grid[2 * i + 1] = static_cast<float>(10 * i + 1);
  }
  nn::Graph g;
  // ggml lists the fastest-moving dimension first: 2 values a vector, then 4 columns, then 2 rows.
  ggml_tensor* x = g.input_f32(grid.data(), {2, 4, 2});
  ggml_tensor* merged = paddle::merge_patches(g.ctx(), x, 4, 2, 2);
  g.expand(merged);
  ASSERT_TRUE(g.compute().ok());
  // Joining 2 x 2 patches of width 2 gives vectors of 8, and the 4 x 2 grid leaves two of them.
  EXPECT_EQ(merged->ne[0], 8);
  EXPECT_EQ(merged->ne[1], 2);
  // The first block takes patches 0, 1, 4 and 5, two from each row, and the second takes 2, 3, 6
  // and 7. Simply cutting the list into fours would put 0, 1, 2 and 3 together, and the values
  // would not match.
  EXPECT_EQ(nn::read_f32(merged),
            (std::vector<float>{0, 1, 10, 11, 40, 41, 50, 51, 20, 21, 30, 31, 60, 61, 70, 71}));
}

TEST(PaddlePatches, PositionTableResizesWithHalfPixelCentres) {
  // A 2 x 2 table of one-wide vectors: [[0, 1], [2, 3]].
  const std::vector<float> table{0, 1, 2, 3};
  // A target of the table's own size must give the table back unchanged, since each sample then
  // falls exactly on an entry.
  EXPECT_EQ(paddle::resize_positions(table, 2, 1, 2, 2), table);
  // One row samples at (0 + 0.5) * 2 - 0.5 = 0.5, halfway between both rows, which gives [1, 2].
  // The four columns sample at -0.25, 0.25, 0.75 and 1.25; the outer two are clamped to the edge,
  // hence 1, 1.25, 1.75, 2.
  EXPECT_EQ(paddle::resize_positions(table, 2, 1, 1, 4), (std::vector<float>{1.0f, 1.25f, 1.75f, 2.0f}));
  EXPECT_EQ(paddle::resize_positions(table, 2, 1, 1, 1), (std::vector<float>{1.5f}));
}

// Runs a rotation on one token's [head_dim * heads] vector and checks it against the rotation
// written out pair by pair: pair (k, k + head_dim / 2) turns by angle(k).
void check_rotation(const std::function<ggml_tensor*(ggml_context*, ggml_tensor*, ggml_tensor*)>& rotate,
                    int64_t head_dim, int64_t heads, std::vector<int32_t> positions,
                    const std::function<double(int64_t)>& angle) {
  // The sine gives uneven values of both signs, so a swapped pair or a wrong sign changes the
  // result.
  std::vector<float> x(static_cast<size_t>(head_dim * heads));
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(1.0 + 0.7 * static_cast<double>(i)));
  nn::Graph g;
  ggml_tensor* in = g.input_f32(x.data(), {head_dim * heads, 1});
  // One token carries four position values, so the positions passed in must hold at least four;
  // how they are read is up to the rotation under test.
  ggml_tensor* out = rotate(g.ctx(), in, g.input_i32(positions.data(), 4));
  g.expand(out);
  // An ASSERT in a void helper leaves only the helper, and the calling test is still marked as
  // failed.
  ASSERT_TRUE(g.compute().ok());
  const std::vector<float> got = nn::read_f32(out);
  // Partners lie half a head apart instead of side by side. For head_dim 8, value 0 turns with 4,
  // 1 with 5, and so on.
  const int64_t half = head_dim / 2;
  for (int64_t h = 0; h < heads; ++h)
    for (int64_t k = 0; k < half; ++k) {
      // The angle depends on the pair alone, so each head must turn in the same way.
      const double a = angle(k);
      const double x0 = x[h * head_dim + k];
      const double x1 = x[h * head_dim + k + half];
      EXPECT_NEAR(got[h * head_dim + k], x0 * std::cos(a) - x1 * std::sin(a), 1e-4) << h << " " << k;
      EXPECT_NEAR(got[h * head_dim + k + half], x1 * std::cos(a) + x0 * std::sin(a), 1e-4) << h << " " << k;
    }
}

TEST(PaddleRotary, VisionTurnsTheFirstQuarterByRowAndTheSecondByColumn) {
  // head_dim 8: frequencies 1 and 10000^-0.5; a patch at row 2, column 3.
  check_rotation([](ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos) { return paddle::vision_rotary(ctx, x, pos, 8, 2); },
                 8, 2, {2, 3, 2, 3}, [](int64_t k) {
                   // The frequency restarts in the second half because of k % 2: it is 1, 0.01, 1,
                   // 0.01 for the four pairs. With row 2 and column 3 the angles are 2, 0.02, 3
                   // and 0.03.
                   const double f = std::pow(10000.0, -4.0 * static_cast<double>(k % 2) / 8.0);
                   return (k < 2 ? 2.0 : 3.0) * f;
                 });
}

TEST(PaddleRotary, TextTurnsSectionsByTimeRowAndColumn) {
  // head_dim 8, sections 2, 1, 1: pairs 0 and 1 by time 5, pair 2 by row 7, pair 3 by column 11.
  check_rotation(
      [](ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos) {
        // The sections count pairs, not values, and must add up to half the head width: 2 + 1 + 1
        // = 4 for a width of 8.
        return paddle::text_rotary(ctx, x, pos, 8, 1, {2, 1, 1, 0}, 100.0f);
      },
      8, 1, {5, 7, 11, 0}, [](int64_t k) {
        const double p = k < 2 ? 5.0 : k == 2 ? 7.0 : 11.0;
        // Here the frequency keeps falling across the sections rather than restarting for each
        // axis. With theta 100 the angles are 5, 5 * 0.316 = 1.58, 7 * 0.1 = 0.7 and 11 * 0.0316 =
        // 0.35.
        return p * std::pow(100.0, -2.0 * static_cast<double>(k) / 8.0);
      });
}

// ---- a tiny model ----

constexpr int64_t kVisionHidden = 8, kVisionFfn = 16, kVisionHeads = 2, kSide = 3;
// The sizes depend on one another: kHeads * kHeadDim is kHidden, both query heads share the one
// key and value head, and kVocab must stay above the highest special id, 102.
constexpr int64_t kHidden = 16, kFfn = 24, kHeads = 2, kKvHeads = 1, kHeadDim = 8, kVocab = 110;

// Builds a configuration that agrees with tiny_weights; a changed dimension or layer count has to
// change in both. Tests that need a bad setting edit the returned copy.
json tiny_config(int64_t text_layers = 2) {
  return {{"hidden_size", kHidden},
          {"intermediate_size", kFfn},
          {"num_attention_heads", kHeads},
          {"num_key_value_heads", kKvHeads},
          {"head_dim", kHeadDim},
          {"num_hidden_layers", text_layers},
          {"vocab_size", kVocab},
          {"rms_norm_eps", 1e-5},
          {"rope_theta", 500000.0},
          {"rope_scaling", {{"mrope_section", {2, 1, 1}}, {"type", "default"}}},
          {"tie_word_embeddings", false},
          {"vision_start_token_id", 100},
          {"image_token_id", 101},
          {"vision_end_token_id", 102},
          {"vision_config",
           {{"hidden_size", kVisionHidden},
            {"intermediate_size", kVisionFfn},
            {"num_attention_heads", kVisionHeads},
            {"num_hidden_layers", 1},
            {"patch_size", 14},
            {"spatial_merge_size", 2},
            {"layer_norm_eps", 1e-6},
            {"hidden_act", "gelu_pytorch_tanh"}}}};
}

// Characters " " to "~" and the line feed are tokens 0.. in order, then the special tokens. `first`
// (a character) is moved to id 0 in exchange for whatever was there.
json tiny_tokenizer(bool with_eos = true, const std::string& id0 = " ") {
  json vocab = json::object();
  std::vector<std::string> chars;
  // These are 95 characters, ids 0 to 94, so the line feed gets 95 and the special tokens can
  // start at 96 without a clash.
  for (char c = ' '; c <= '~'; ++c) chars.emplace_back(1, c);
  chars.emplace_back("\n");
  const auto at = std::find(chars.begin(), chars.end(), id0);
  // Swapping instead of inserting leaves the other ids alone. With "x", which sits at 88, only two
  // entries change: "x" becomes 0 and the space becomes 88. A string that is not in the list moves
  // nothing.
  if (at != chars.end()) std::iter_swap(chars.begin(), at);
  for (size_t i = 0; i < chars.size(); ++i) vocab[chars[i]] = static_cast<int>(i);
  json added = json::array();
  const auto special = [&](int id, const char* content) {
    added.push_back({{"id", id}, {"content", content}, {"special", true}});
  };
  special(96, "<|begin_of_sentence|>");
  // Leaving this out keeps id 97 unused instead of moving the later ids, because the configuration
  // refers to 100, 101 and 102 by number.
  if (with_eos) special(97, "</s>");
  special(98, "<|end_of_sentence|>");
  special(100, "<|IMAGE_START|>");
  special(101, "<|IMAGE_PLACEHOLDER|>");
  special(102, "<|IMAGE_END|>");
  // With no merges each character stays its own token, so one generated character token is one
  // character of text. The Fuse decoder joins the pieces without anything between them.
  return {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array()}}},
          {"decoder", {{"type", "Fuse"}}},
          {"added_tokens", added}};
}

// The tests fill this by position, as in {false, name, ""}, so the order of the fields matters. A
// name left empty matches no tensor and changes nothing.
struct TinyWeights {
  bool zero_final_norm = false;  // every logit 0: greedy picks token 0 each step
  std::string drop;              // a tensor left out
  std::string reshape;           // a tensor written one wider
};

std::vector<safetensors::Named> tiny_weights(const TinyWeights& opt = {}, int64_t text_layers = 2) {
  // The fixed seed makes equal options give equal weights, which the comparisons between
  // separately written or freshly loaded models rely on.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<safetensors::Named> out;
  const auto add = [&](const std::string& name, std::vector<int64_t> shape, std::optional<float> fill = {}) {
    // Returning before any number is drawn means the tensors after a dropped one get different
    // values from those in the full set.
    if (name == opt.drop) return;
    // The shape grows before the values are counted, so the file stays consistent in itself and
    // only the model's expectation fails: {16, 24} is written as a complete {16, 25}.
    if (name == opt.reshape) shape.back() += 1;
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> values(static_cast<size_t>(n));
    // A filled tensor draws nothing from the generator, so switching zero_final_norm leaves the
    // other tensors as they were.
    for (float& v : values) v = fill ? *fill : dist(rng);
    out.push_back({name, shape, std::move(values)});
  };
  const std::string vp = "visual.vision_model.";
  add(vp + "embeddings.patch_embedding.weight", {kVisionHidden, 3, 14, 14});
  add(vp + "embeddings.patch_embedding.bias", {kVisionHidden});
  // The table has 3 x 3 = 9 positions, which is not the 4 x 4 patch grid of a 56 x 56 picture, so
  // encoding such a picture needs the table resized.
  add(vp + "embeddings.position_embedding.weight", {kSide * kSide, kVisionHidden});
  const std::string vl = vp + "encoder.layers.0.";
  for (const char* n : {"layer_norm1", "layer_norm2"}) {
    add(vl + n + ".weight", {kVisionHidden}, 1.0f);
    add(vl + n + ".bias", {kVisionHidden});
  }
  for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
    add(vl + "self_attn." + n + ".weight", {kVisionHidden, kVisionHidden});
    add(vl + "self_attn." + n + ".bias", {kVisionHidden});
  }
  add(vl + "mlp.fc1.weight", {kVisionFfn, kVisionHidden});
  add(vl + "mlp.fc1.bias", {kVisionFfn});
  add(vl + "mlp.fc2.weight", {kVisionHidden, kVisionFfn});
  add(vl + "mlp.fc2.bias", {kVisionHidden});
  add(vp + "post_layernorm.weight", {kVisionHidden}, 1.0f);
  add(vp + "post_layernorm.bias", {kVisionHidden});
  // A merged vector joins 2 x 2 patches, 8 * 4 = 32 values. The second projection below brings it
  // down to kHidden, the width of a text embedding, so that it can take a placeholder's place in
  // the prompt.
  const int64_t merged = kVisionHidden * 4;
  add("mlp_AR.pre_norm.weight", {kVisionHidden}, 1.0f);
  add("mlp_AR.pre_norm.bias", {kVisionHidden});
  add("mlp_AR.linear_1.weight", {merged, merged});
  add("mlp_AR.linear_1.bias", {merged});
  add("mlp_AR.linear_2.weight", {kHidden, merged});
  add("mlp_AR.linear_2.bias", {kHidden});
  add("model.embed_tokens.weight", {kVocab, kHidden});
  for (int64_t l = 0; l < text_layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    add(p + "input_layernorm.weight", {kHidden}, 1.0f);
    add(p + "post_attention_layernorm.weight", {kHidden}, 1.0f);
    // Shapes are written output first. The queries are 2 * 8 = 16 wide, while keys and values are
    // 8 wide for the single shared head.
    add(p + "self_attn.q_proj.weight", {kHeads * kHeadDim, kHidden});
    add(p + "self_attn.k_proj.weight", {kKvHeads * kHeadDim, kHidden});
    add(p + "self_attn.v_proj.weight", {kKvHeads * kHeadDim, kHidden});
    add(p + "self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim});
    add(p + "mlp.gate_proj.weight", {kFfn, kHidden});
    add(p + "mlp.up_proj.weight", {kFfn, kHidden});
    add(p + "mlp.down_proj.weight", {kHidden, kFfn});
  }
  // A zero weight here wipes out the last hidden state, and lm_head has no bias, so the logits
  // come out as exact zeros whatever the other weights are.
  add("model.norm.weight", {kHidden}, opt.zero_final_norm ? 0.0f : 1.0f);
  add("lm_head.weight", {kVocab, kHidden});
  return out;
}

TEST(PaddleConfigDims, ReadsTheDecoderAndEncoderAndRefusesWhatDoesNotFit) {
  auto dims = paddle::parse_net_dims(tiny_config().dump());
  ASSERT_TRUE(dims.ok()) << dims.message();
  // The three configured sections are padded with a zero to the four that the text rotation takes.
  EXPECT_EQ(dims->text.sections, (std::array<int, 4>{2, 1, 1, 0}));
  EXPECT_EQ(dims->text.kv_heads, kKvHeads);
  EXPECT_EQ(dims->vision.merge, 2);
  // The vision head width is not a setting of its own but hidden size over heads, 8 / 2 = 4.
  EXPECT_EQ(dims->vision.head_dim(), 4);

  // Rotary settings under "rope_parameters", as newer configurations write them.
  json moved = tiny_config();
  // The old keys are removed first, so the values read back can only come from the new place, and
  // they differ from the old ones as well.
  moved.erase("rope_scaling");
  moved.erase("rope_theta");
  moved["rope_parameters"] = {{"rope_theta", 1000.0}, {"mrope_section", {1, 2, 1}}};
  auto newer = paddle::parse_net_dims(moved.dump());
  ASSERT_TRUE(newer.ok()) << newer.message();
  EXPECT_EQ(newer->text.sections, (std::array<int, 4>{1, 2, 1, 0}));
  EXPECT_EQ(newer->text.rope_theta, 1000.0f);

  // Each case makes one change and names the whole message. Some limits are derived: four vision
  // heads leave a width of 8 / 4 = 2, which is no multiple of 4, and two text heads cannot be
  // shared out over three key and value heads.
  const struct {
    std::function<void(json&)> change;
    std::string message;
  } cases[] = {
      {[](json& c) { c.erase("vision_config"); }, "missing `vision_config`"},
      {[](json& c) { c.erase("hidden_size"); }, "missing `hidden_size`"},
      {[](json& c) { c["num_key_value_heads"] = 3; }, "`num_attention_heads` is not a multiple of `num_key_value_heads`"},
      {[](json& c) { c["vision_config"]["patch_size"] = 16; }, "`patch_size` 16 is not 14"},
      {[](json& c) { c["vision_config"]["hidden_act"] = "mish"; }, "unknown vision activation `mish`"},
      {[](json& c) { c["vision_config"]["num_attention_heads"] = 4; }, "the vision head width is not a multiple of 4"},
      {[](json& c) { c["vocab_size"] = -1; }, "`vocab_size`: invalid value: integer `-1`, expected an integer from 1 to 16777216"},
      {[](json& c) { c["hidden_size"] = 4.4e30; },
       "`hidden_size`: invalid type: floating point `4.4e30`, expected an integer from 1 to 16777216"},
      {[](json& c) { c["vision_config"]["num_hidden_layers"] = 2.0; },
       "`num_hidden_layers`: invalid type: floating point `2.0`, expected an integer from 1 to 16777216"},
      {[](json& c) { c["num_hidden_layers"] = json::parse("18446744073709551615"); },
       "`num_hidden_layers`: invalid value: integer `18446744073709551615`, expected an integer from 1 to 16777216"},
      {[](json& c) { c["rms_norm_eps"] = 1e300; }, "`rms_norm_eps`: invalid value: floating point `1e300`, expected f32"},
      {[](json& c) { c["rope_theta"] = "10000"; }, "`rope_theta`: invalid type: string \"10000\", expected f32"},
      {[](json& c) { c["vision_config"]["layer_norm_eps"] = true; }, "`layer_norm_eps`: invalid type: boolean `true`, expected f32"},
      {[](json& c) { c["rope_scaling"]["mrope_section"] = {2.0, 1, 1}; },
       "`mrope_section` holds a size out of range: invalid type: floating point `2.0`, expected an integer from 0 to 8"},
  };
  for (const auto& c : cases) {
    // A new configuration for each case keeps one change from hiding the next.
    json config = tiny_config();
    c.change(config);
    EXPECT_EQ(paddle::parse_net_dims(config.dump()).message(), c.message);
  }
}

// Builds the network in memory by the steps a model file goes through: serialise, parse, build. It
// checks with EXPECT because gtest's ASSERT macros only work in functions that return void.
std::unique_ptr<paddle::Network> tiny_network() {
  auto dims = paddle::parse_net_dims(tiny_config().dump());
  EXPECT_TRUE(dims.ok()) << dims.message();
  auto bytes = safetensors::serialize(tiny_weights());
  EXPECT_TRUE(bytes.ok());
  auto file = safetensors::File::parse(std::as_bytes(std::span(bytes->data(), bytes->size())));
  EXPECT_TRUE(file.ok());
  auto net = paddle::Network::build(*dims, std::move(*file));
  EXPECT_TRUE(net.ok()) << net.message();
  return std::move(*net);
}

TEST(PaddleNetwork, CachedDecodingContinuesAsAFreshPrompt) {
  const auto net = tiny_network();
  // A 56 x 56 picture: a 4 x 4 patch grid, 2 x 2 placeholders.
  std::vector<float> pixels(3 * 56 * 56);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(std::cos(0.37 * static_cast<double>(i)));
  auto picture = net->encode_picture(pixels, 56, 56);
  ASSERT_TRUE(picture.ok()) << picture.message();
  // 56 / 14 = 4 patches a side become 2 x 2 merged vectors, each as wide as the text model, to
  // match the four placeholders in the prompt.
  ASSERT_EQ(picture->size(), 4u * kHidden);

  // In tiny_tokenizer's numbering this is the start token, "User", the picture between its start
  // and end markers, "OCR:" and a line feed.
  std::vector<int64_t> prompt{96, 53, 83, 69, 82, 100, 101, 101, 101, 101, 102, 47, 35, 50, 26, 95};
  // No token has the id -1, so nothing ends the run early and the result must have the full six
  // ids.
  auto first = net->generate(prompt, 101, *picture, 2, 2, 6, -1);
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_EQ(first->size(), 6u);
  // The first generated token put into the prompt: the rest follows the same way.
  prompt.push_back(first->front());
  // The first run reached its second token through the cache, while this one reads the same
  // history as a prompt. Equal results show that cache and positions carry on correctly after the
  // picture. The limit is 5 because one id has moved into the prompt.
  auto second = net->generate(prompt, 101, *picture, 2, 2, 5, -1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, std::vector<int64_t>(first->begin() + 1, first->end()));
  // Stopping at the end token keeps it as the last id.
  auto stopped = net->generate(prompt, 101, *picture, 2, 2, 5, (*first)[2]);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->back(), (*first)[2]);
  EXPECT_LE(stopped->size(), 2u);

  // A different picture changes what the decoder reads.
  std::vector<float> other(pixels.rbegin(), pixels.rend());
  // Reversing the pixels keeps the size and the set of values, so the difference comes from where
  // they are.
  auto other_picture = net->encode_picture(other, 56, 56);
  ASSERT_TRUE(other_picture.ok());
  EXPECT_NE(*other_picture, *picture);

  // Ids the vocabulary does not hold, and placeholder counts that do not match the picture, fail.
  std::vector<int64_t> outside{96, kVocab, 101, 101, 101, 101};
  EXPECT_EQ(net->generate(outside, 101, *picture, 2, 2, 4, -1).message(), "token id 110 is outside the vocabulary");
  // Two placeholders cannot take the four vectors of a 2 x 2 picture.
  std::vector<int64_t> short_run{96, 101, 101};
  EXPECT_THAT(net->generate(short_run, 101, *picture, 2, 2, 4, -1).message(), HasSubstr("fewer image tokens"));
  // A side of 42 gives three patches, which cannot be split into 2 x 2 blocks, and the pixels
  // passed are still those of the 56 x 56 picture.
  EXPECT_THAT(net->encode_picture(pixels, 42, 42).message(), HasSubstr("does not fit the patch grid"));
}

class PaddleRecognition : public ::testing::Test {
 protected:
  // The residency records are read through free functions and not through state_, so without this
  // an entry could carry over into the next test.
  void TearDown() override { res::residency_forget(res::ResidencySlot::ocr); }

  // Writes a complete model folder where the recogniser looks for the id. Calls differ only in the
  // part they replace, and the weights have the default two text layers, which the configuration
  // must match.
  fs::path model(const std::string& id, const TinyWeights& weights = {}, const json& tokenizer = tiny_tokenizer(),
                 const json& config = tiny_config()) {
    const fs::path dir = home_.store() / "ocr" / id;
    fs::create_directories(dir);
    test::write_bytes(dir / "config.json", config.dump());
    test::write_bytes(dir / "tokenizer.json", tokenizer.dump());
    EXPECT_TRUE(safetensors::write(dir / "model.safetensors", tiny_weights(weights)).ok());
    return dir;
  }
  static std::string picture(uint32_t w = 40, uint32_t h = 30) {
    return test::encode_png(test::pattern_image(w, h));
  }
  // Enters below the request layer: raw picture bytes instead of base64, no choice between model
  // kinds, and the limit passed on directly.
  Result<std::string> recognize(const std::string& id, uint32_t limit = 16, std::string_view task = "ocr",
                                const std::string& pic = picture()) {
    return paddle_recognize_in_state(state_, paths_, id, pic, task, limit);
  }
  // Returns null both for an empty slot and for a poisoned lock. The lock ends with the call, so
  // the pointer serves to tell whether two runs used the same model, not to work with it.
  const PaddleModel* loaded(std::string* id = nullptr) {
    auto slot = state_.engine.lock();
    if (!slot.ok() || !(*slot)->has_value()) return nullptr;
    if (id) *id = (**slot)->model_id;
    return (**slot)->model.get();
  }
  static bool ocr_slot_resident() {
    for (const auto& m : res::resident_models())
      if (m.slot == "OCR") return true;
    return false;
  }

  // The order matters: home_ is built from dir_, and members are destroyed in reverse, so state_
  // lets go of its model before the folders' owners go.
  test::TempDir dir_{"qm-paddle"};
  test::DataHome home_{dir_ / "data"};
  shell::PathResolver paths_;
  LocalOcrState state_;
};

TEST_F(PaddleRecognition, GreedyOutputIsDeterministicAndTheModelLoadsOnce) {
  model("tiny");
  auto first = recognize("tiny", 24);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_FALSE(first->empty());
  const PaddleModel* held = loaded();
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(ocr_slot_resident());
  // The other tasks run in between so that the repeat below also shows that they leave nothing
  // behind that changes a later result.
  for (const char* task : {"ocr", "table", "formula", "chart"}) ASSERT_TRUE(recognize("tiny", 24, task).ok()) << task;
  auto again = recognize("tiny", 24);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  // Comparing addresses catches a reload that equal text would not reveal.
  EXPECT_EQ(loaded(), held);  // the same model, not loaded again

  // A fresh state loading the same files gives the same text.
  LocalOcrState other;
  auto fresh = paddle_recognize_in_state(other, paths_, "tiny", picture(), "ocr", 24);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, *first);

  // Another id replaces the model.
  model("second");
  ASSERT_TRUE(recognize("second").ok());
  std::string id;
  ASSERT_NE(loaded(&id), nullptr);
  EXPECT_EQ(id, "second");
}

TEST_F(PaddleRecognition, GenerationStopsAtTheLimitOrTheEndToken) {
  // Every logit 0: token 0 wins every step.
  const TinyWeights flat{true, "", ""};
  model("x-first", flat, tiny_tokenizer(true, "x"));
  // No end token can win here, since id 0 is "x", so the length equals the limit exactly: 16 and
  // then 40 characters.
  for (uint32_t limit : {16u, 40u}) {
    auto r = recognize("x-first", limit);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, std::string(limit, 'x'));
  }
  // The end token is token 0 itself: nothing is generated. "</s>" is the end token; without it,
  // "<|end_of_sentence|>" is.
  const struct {
    const char* id;
    bool with_eos;
    const char* end;
  } ends[] = {{"eos-first", true, "</s>"}, {"eos-fallback", false, "<|end_of_sentence|>"}};
  for (const auto& e : ends) {
    // Picks which end token exists, then gives it id 0 so that the all-zero logits choose it at
    // the first step.
    json tokenizer = tiny_tokenizer(e.with_eos, "x");
    for (auto& t : tokenizer["added_tokens"])
      if (t["content"] == e.end) t["id"] = 0;
    // Id 0 now belongs to the end token. Leaving "x" in the vocabulary would give the same id to
    // two entries.
    tokenizer["model"]["vocab"].erase("x");
    model(e.id, flat, tokenizer);
    auto empty = recognize(e.id);
    ASSERT_TRUE(empty.ok()) << empty.message();
    EXPECT_EQ(*empty, "") << e.id;
  }
}

TEST_F(PaddleRecognition, BadFilesFailWithTheirStepAndLeaveTheSlotEmpty) {
  struct Case {
    std::string id;
    TinyWeights weights;
    std::string expected;
  };
  // The weights are given as {zero_final_norm, drop, reshape}. The first and last cases leave a
  // tensor out, and the middle one widens the last dimension from 24 to 25.
  const Case cases[] = {
      {"no-norm", {false, "model.norm.weight", ""}, "build model: missing tensor model.norm.weight"},
      {"wide-norm",
       {false, "", "model.layers.1.mlp.down_proj.weight"},
       "build model: tensor model.layers.1.mlp.down_proj.weight has shape [16, 25], expected [16, 24]"},
      {"no-patch-bias",
       {false, "visual.vision_model.embeddings.patch_embedding.bias", ""},
       "build model: missing tensor visual.vision_model.embeddings.patch_embedding.bias"},
  };
  for (const auto& c : cases) {
    model(c.id, c.weights);
    EXPECT_EQ(recognize(c.id).message(), c.expected) << c.id;
    // A failed build must leave neither a half-built model in the state nor an entry in the
    // residency records.
    EXPECT_EQ(loaded(), nullptr) << c.id;
    EXPECT_FALSE(ocr_slot_resident()) << c.id;
  }

  const fs::path damaged = model("damaged");
  const auto size = fs::file_size(damaged / "model.safetensors");
  // A safetensors file keeps its header at the front, so the header survives and describes tensor
  // data that now runs past the end of the file.
  fs::resize_file(damaged / "model.safetensors", size - 100);
  EXPECT_THAT(recognize("damaged").message(), StartsWith("load weights: "));

  const fs::path bad_tok = model("bad-tokenizer");
  // This is valid JSON of the wrong shape, so the failure comes from reading the tokenizer's
  // contents and not from the JSON syntax.
  test::write_bytes(bad_tok / "tokenizer.json", "{\"model\": 5}");
  EXPECT_THAT(recognize("bad-tokenizer").message(), StartsWith("load tokenizer.json: "));

  json mismatched = tiny_config();
  // The sections add up to 6, while half of head_dim 8 is 4.
  mismatched["rope_scaling"]["mrope_section"] = {2, 2, 2};
  model("bad-sections", {}, tiny_tokenizer(), mismatched);
  EXPECT_EQ(recognize("bad-sections").message(),
            "build model: `mrope_section` does not add up to half of `head_dim`");

  json outside = tiny_config();
  // The configuration alone is at fault here: 110 is one past the last id, and it is refused while
  // building, before any prompt exists.
  outside["image_token_id"] = kVocab;
  model("bad-image-token", {}, tiny_tokenizer(), outside);
  EXPECT_EQ(recognize("bad-image-token").message(), "build model: token id 110 is outside the vocabulary");
  EXPECT_FALSE(ocr_slot_resident());
}

TEST_F(PaddleRecognition, PictureErrorsComeAfterTheModelLoadsAndKeepIt) {
  model("tiny");
  EXPECT_THAT(recognize("tiny", 16, "ocr", "not a picture").message(), StartsWith("read image: "));
  // A model in the slot after a picture error shows that loading comes first, and that a bad
  // picture does not cost the next request a reload.
  EXPECT_NE(loaded(), nullptr);
  // The ratio is the long side over the short one, 3000 / 10 = 300.
  EXPECT_EQ(recognize("tiny", 16, "ocr", picture(3000, 10)).message(),
            "image aspect ratio 300.0 exceeds maximum of 200");
  EXPECT_NE(loaded(), nullptr);
  EXPECT_TRUE(ocr_slot_resident());
}

TEST_F(PaddleRecognition, HostilePicturesGiveAClearErrorAndTinyOnesAreRead) {
  model("tiny");
  for (const auto& bad : test::hostile_pictures(picture())) {
    auto got = recognize("tiny", 4, "ocr", bad.bytes);
    ASSERT_FALSE(got.ok()) << bad.name;
    EXPECT_FALSE(got.message().empty()) << bad.name;
  }
  // A 1 x 150 strip has a ratio of 150, still under the maximum of 200, and the single-pixel sides
  // must be enlarged to reach even one block of patches.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {2, 1}, {1, 150}}) {
    auto got = recognize("tiny", 4, "ocr", picture(w, h));
    EXPECT_TRUE(got.ok()) << w << " x " << h << ": " << got.message();
  }
  EXPECT_NE(loaded(), nullptr);
}

TEST_F(PaddleRecognition, DamagedWeightsAreNamedAtLoad) {
  const fs::path dir = model("damaged");
  // The helper returns the name of the tensor it damaged, so the expected message follows its
  // choice instead of fixing a name here.
  const std::string tensor =
      test::poison_tensor(dir / "model.safetensors", "", std::numeric_limits<float>::quiet_NaN(), 1);
  const std::string message = recognize("damaged").message();
  EXPECT_NE(message.find("tensor " + tensor + " holds values that are not finite numbers"), std::string::npos)
      << message;
  EXPECT_EQ(loaded(), nullptr);
  EXPECT_FALSE(ocr_slot_resident());
}

TEST_F(PaddleRecognition, TheRequestReachesThePaddlePath) {
  model("tiny");
  local_ai::LocalAiState ai;
  RecognizeRequest request{"tiny", qm::encode_base64(picture()), std::string("table"), 5};
  auto r = local_ocr_recognize(ai, state_, paths_, request);
  ASSERT_TRUE(r.ok()) << r.message();
  // The helper bypasses the request layer, so the raised limit of 16 has to be given to it
  // outright. Greedy decoding makes the two texts comparable.
  EXPECT_EQ(*r, *recognize("tiny", 16, "table"));  // a limit of 5 is raised to 16
}

}  // namespace
}  // namespace qm::local_ocr
