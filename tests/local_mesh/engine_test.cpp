// The network on a tiny random checkpoint with the published names: loading rules, the forward pass
// (progress, cancel, determinism, missing weights) and the field, plus the helpers whose numbers can be checked by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "local_mesh/fixture.h"
#include "local_mesh/mesh_engine.h"
#include "support/temp_dir.h"

namespace qm::local_mesh {
namespace {

using namespace test;

TEST(MeshHelpers, CubicWeights) {
  auto w0 = cubic_weights(0.0f);
  EXPECT_EQ(w0, (std::array<float, 4>{0.0f, 1.0f, 0.0f, 0.0f}));
  auto half = cubic_weights(0.5f);
  EXPECT_FLOAT_EQ(half[0], -0.09375f);
  EXPECT_FLOAT_EQ(half[1], 0.59375f);
  EXPECT_FLOAT_EQ(half[2], 0.59375f);
  EXPECT_FLOAT_EQ(half[3], -0.09375f);
}

TEST(MeshHelpers, ResampledPositionsKeepConstantsAndFollowRamps) {
  // Two channels: a constant, kept, and the column index, followed closely (a = -0.75 is not exact
  // for ramps) and exactly as the taps say at one hand-checked column.
  std::vector<float> grid(14 * 14 * 2);
  for (size_t r = 0; r < 14; ++r)
    for (size_t c = 0; c < 14; ++c) {
      grid[(r * 14 + c) * 2] = 3.0f;
      grid[(r * 14 + c) * 2 + 1] = static_cast<float>(c);
    }
  const auto out = resample_grid(grid.data(), 14, 2, 32);
  ASSERT_EQ(out.size(), 32u * 32 * 2);
  for (size_t i = 0; i < 32; ++i)
    for (size_t j = 0; j < 32; ++j) {
      EXPECT_NEAR(out[(i * 32 + j) * 2], 3.0f, 1e-5f);
      const float x = (static_cast<float>(j) + 0.5f) * 14.0f / 32.0f - 0.5f;
      if (x >= 1.0f && x <= 12.0f) {
        EXPECT_NEAR(out[(i * 32 + j) * 2 + 1], x, 0.06f) << j;
      }
    }
  // Column 16: x = 16.5 × 14 / 32 - 0.5 = 6.71875, taps on columns 5 … 8.
  const auto w = cubic_weights(0.71875f);
  EXPECT_NEAR(out[(3 * 32 + 16) * 2 + 1], w[0] * 5 + w[1] * 6 + w[2] * 7 + w[3] * 8, 1e-5f);
}

TEST(MeshHelpers, PlaneSamplingIsBilinearWithZeroOutside) {
  EXPECT_EQ(plane_pixel_coord(0.0f, 64), 31.5f);
  EXPECT_EQ(plane_pixel_coord(1.0f, 64), 63.5f);
  EXPECT_EQ(plane_pixel_coord(-1.0f, 64), -0.5f);
  // Feature 0 is one everywhere, feature 1 the texel index.
  std::vector<float> plane(64 * 64 * 2);
  for (size_t t = 0; t < 64 * 64; ++t) {
    plane[t * 2] = 1.0f;
    plane[t * 2 + 1] = static_cast<float>(t);
  }
  const float u[] = {0.0f, 1.0f, 1.0f, -1.0f, 2.0f};
  const float v[] = {0.0f, 0.0f, 1.0f, -1.0f, 0.0f};
  float out[5 * 2];
  sample_plane(plane, 64, 2, u, v, 1, 5, out, 2);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], 0.25f * (31 * 64 + 31 + 31 * 64 + 32 + 32 * 64 + 31 + 32 * 64 + 32));
  EXPECT_FLOAT_EQ(out[2], 0.5f);   // half of the weight falls off the right edge
  EXPECT_FLOAT_EQ(out[4], 0.25f);  // a corner keeps a quarter
  EXPECT_FLOAT_EQ(out[6], 0.25f);
  EXPECT_FLOAT_EQ(out[8], 0.0f);   // wholly outside
}

class TinyEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qm::test::TempDir("qm-mesh-engine");
    write_checkpoint(*dir_ / "model.ckpt", tiny_mesh_weights());
    auto loaded = load_mesh_engine(*dir_ / "model.ckpt");
    ASSERT_TRUE(loaded) << loaded.message();
    engine_ = new MeshEngine(std::move(loaded).value());
    picture_ = new std::vector<float>(3 * 512 * 512);
    for (size_t i = 0; i < picture_->size(); ++i) (*picture_)[i] = static_cast<float>((i * 7919) % 256) / 255.0f;
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete picture_;
    delete dir_;
  }
  static qm::test::TempDir* dir_;
  static MeshEngine* engine_;
  static std::vector<float>* picture_;
};
qm::test::TempDir* TinyEngine::dir_ = nullptr;
MeshEngine* TinyEngine::engine_ = nullptr;
std::vector<float>* TinyEngine::picture_ = nullptr;

TEST_F(TinyEngine, EncodesDeterministicallyWithProgress) {
  std::atomic<bool> cancel{false};
  std::vector<std::pair<std::string, float>> events;
  auto progress = [&](std::string_view s, float f) { events.emplace_back(std::string(s), f); };
  auto a = encode_triplanes(*engine_, *picture_, cancel, progress);
  ASSERT_TRUE(a) << a.message();
  EXPECT_EQ(a->side, 64u);
  EXPECT_EQ(a->channels, 8u);
  for (const auto& p : a->planes) ASSERT_EQ(p.size(), 4096u * 8);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, float>>{{"encode", 0.0f}, {"encode", 0.1f}, {"encode", 0.5f}}));
  auto b = encode_triplanes(*engine_, *picture_, cancel, [](std::string_view, float) {});
  ASSERT_TRUE(b);
  EXPECT_EQ(a->planes, b->planes);
  for (float f : a->planes[1]) ASSERT_TRUE(std::isfinite(f));

  // The field: finite, positive densities, colours inside 0 … 1, and each point's answer the same
  // alone or in a batch.
  std::vector<float> points = {0, 0, 0, 0.5f, -0.3f, 0.2f, 0.87f, 0.87f, -0.87f};
  auto field = decode_field(*engine_, *a, points);
  ASSERT_TRUE(field) << field.message();
  ASSERT_EQ(field->density.size(), 3u);
  ASSERT_EQ(field->colour.size(), 9u);
  for (float d : field->density) EXPECT_TRUE(d > 0 && std::isfinite(d));
  for (float c : field->colour) EXPECT_TRUE(c >= 0 && c <= 1);
  auto alone = decode_field(*engine_, *a, {0.5f, -0.3f, 0.2f});
  ASSERT_TRUE(alone);
  EXPECT_NEAR(alone->density[0], field->density[1], 1e-5f * field->density[1]);
  EXPECT_NEAR(alone->colour[2], field->colour[5], 1e-5f);
}

TEST_F(TinyEngine, CancelBeforeTheFirstLayer) {
  std::atomic<bool> cancel{true};
  int events = 0;
  auto r = encode_triplanes(*engine_, *picture_, cancel, [&](std::string_view, float) { ++events; });
  EXPECT_EQ(r.message(), "cancelled");
  EXPECT_EQ(events, 0);
}

TEST(MeshEngineLoad, RequiredWeightsAndPooler) {
  qm::test::TempDir dir("qm-mesh-load");
  const char* required[] = {"tokenizer.embeddings", "backbone.proj_out.weight", "post_processor.upsample.weight",
                            "decoder.layers.18.weight", "image_tokenizer.model.embeddings.position_embeddings"};
  for (const char* name : required) {
    auto weights = tiny_mesh_weights();
    std::erase_if(weights, [&](const TensorData& t) { return t.name == name; });
    write_checkpoint(dir / "model.ckpt", weights);
    EXPECT_EQ(load_mesh_engine(dir / "model.ckpt").message(),
              std::string("the model file is incomplete (no ") + name + "); delete it and download it again");
  }
  // The first missing one in the fixed order is named.
  auto weights = tiny_mesh_weights();
  std::erase_if(weights, [](const TensorData& t) { return t.name == "decoder.layers.18.weight" || t.name == "tokenizer.embeddings"; });
  write_checkpoint(dir / "model.ckpt", weights);
  EXPECT_EQ(load_mesh_engine(dir / "model.ckpt").message(),
            "the model file is incomplete (no tokenizer.embeddings); delete it and download it again");

  // Pooler tensors are not loaded: the same planes with and without them.
  TinyOptions with_pooler;
  with_pooler.pooler = true;
  write_checkpoint(dir / "plain.ckpt", tiny_mesh_weights());
  auto pooled_weights = tiny_mesh_weights(with_pooler);
  write_checkpoint(dir / "pooled.ckpt", pooled_weights);
  auto plain = load_mesh_engine(dir / "plain.ckpt");
  auto pooled = load_mesh_engine(dir / "pooled.ckpt");
  ASSERT_TRUE(plain && pooled);
  EXPECT_EQ(plain->position_table, pooled->position_table);

  // A weight missing at run time is named in full and a wrong shape is described.
  auto missing = tiny_mesh_weights();
  std::erase_if(missing, [](const TensorData& t) { return t.name == "backbone.norm.bias"; });
  write_checkpoint(dir / "missing.ckpt", missing);
  auto engine = load_mesh_engine(dir / "missing.ckpt");
  ASSERT_TRUE(engine) << engine.message();
  std::atomic<bool> cancel{false};
  std::vector<float> picture(3 * 512 * 512, 0.5f);
  EXPECT_EQ(encode_triplanes(*engine, picture, cancel, [](std::string_view, float) {}).message(),
            "missing weight backbone.norm.bias");
  auto wrong = tiny_mesh_weights();
  for (auto& t : wrong)
    if (t.name == "backbone.proj_in.bias") t.shape = {32, 2};
  write_checkpoint(dir / "wrong.ckpt", wrong);
  auto wrong_engine = load_mesh_engine(dir / "wrong.ckpt");
  ASSERT_TRUE(wrong_engine);
  EXPECT_EQ(encode_triplanes(*wrong_engine, picture, cancel, [](std::string_view, float) {}).message(),
            "weight backbone.proj_in.bias has shape [32, 2], expected [64]");
  // Widths the wiring cannot take are refused with a message, never run.
  test::TinyOptions odd;
  odd.enc = 96;
  write_checkpoint(dir / "odd.ckpt", tiny_mesh_weights(odd));
  auto odd_engine = load_mesh_engine(dir / "odd.ckpt");
  ASSERT_TRUE(odd_engine) << odd_engine.message();
  EXPECT_EQ(encode_triplanes(*odd_engine, picture, cancel, [](std::string_view, float) {}).message(),
            "the attention width 96 is not whole heads");
  auto empty_cls = tiny_mesh_weights();
  for (auto& t : empty_cls)
    if (t.name == "image_tokenizer.model.embeddings.cls_token") {
      t.shape = {1, 1, 0};
      t.values.clear();
    }
  write_checkpoint(dir / "empty.ckpt", empty_cls);
  auto empty_engine = load_mesh_engine(dir / "empty.ckpt");
  ASSERT_TRUE(empty_engine) << empty_engine.message();
  EXPECT_EQ(encode_triplanes(*empty_engine, picture, cancel, [](std::string_view, float) {}).message(),
            "weight image_tokenizer.model.embeddings.cls_token has shape [1, 1, 0]");
  // A position table shorter than the 196 patch positions fails the load.
  auto short_positions = tiny_mesh_weights();
  for (auto& t : short_positions)
    if (t.name == "image_tokenizer.model.embeddings.position_embeddings") {
      t.shape = {1, 100, 64};
      t.values.resize(100 * 64);
    }
  write_checkpoint(dir / "short.ckpt", short_positions);
  EXPECT_EQ(load_mesh_engine(dir / "short.ckpt").message(),
            "weight image_tokenizer.model.embeddings.position_embeddings has shape [1, 100, 64], expected [1, 197, ?]");
}

TEST(MeshEngineLoad, AWeightMustHoldItsOwnValues) {
  // The required weights, each stored whole but for the triplane tokens: first a view that repeats
  // one stored float (strides of 0) over 3 × 1024 × 32 × 32 elements, refused before any memory is
  // set aside for it; then that one float as itself, which loads.
  qm::test::TempDir dir("qm-mesh-load");
  using namespace test::pickle;
  const auto checkpoint = [&](const std::string& tokens) {
    const std::string pkl =
        proto() +
        ordered_dict({{unicode("tokenizer.embeddings"), tokens},
                      {unicode("backbone.proj_out.weight"), tensor("1", 1, 0, {1}, {1})},
                      {unicode("post_processor.upsample.weight"), tensor("2", 1, 0, {1}, {1})},
                      {unicode("decoder.layers.18.weight"), tensor("3", 1, 0, {1}, {1})},
                      {unicode("image_tokenizer.model.embeddings.position_embeddings"),
                       tensor("4", 197, 0, {1, 197, 1}, {197, 1, 1})}}) +
        stop();
    std::vector<ZipMember> members = {{"m/data.pkl", pkl}};
    for (const char* key : {"0", "1", "2", "3"}) members.push_back({std::string("m/data/") + key, floats_bytes({1})});
    members.push_back({"m/data/4", floats_bytes(std::vector<float>(197, 0.5f))});
    write_zip(dir / "model.ckpt", members);
    return load_mesh_engine(dir / "model.ckpt");
  };
  EXPECT_EQ(checkpoint(tensor("0", 1, 0, {3, 1024, 32, 32}, {0, 0, 0, 0})).message(),
            "the checkpoint's tensor tokenizer.embeddings holds more elements than its storage");
  auto whole = checkpoint(tensor("0", 1, 0, {1}, {1}));
  EXPECT_TRUE(whole) << whole.message();
}

}  // namespace
}  // namespace qm::local_mesh
