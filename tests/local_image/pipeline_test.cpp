// Whole requests on tiny random-weight models with the published tensor names: both configurations
// end to end at the real 512 x 512 size, seeds, reuse of the loaded model, every load failure, the
// poisoned lock, the residency slot and its unloader, and the prompt's token ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <future>
#include <map>
#include <random>

#include "hf_tokenizer/tokenizer.h"
#include "local_ai/residency/residency.h"
#include "local_ai_custom_files/fixture.h"
#include "local_image/engine.h"
#include "local_image/graph.h"
#include "safetensors/safetensors.h"
#include "support/temp_dir.h"

namespace qm::local_image {
namespace {

[[maybe_unused]] const bool kOneThread = (set_compute_threads(1), true);

namespace fs = std::filesystem;
namespace res = local_ai::residency;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t kVocab = 64;
constexpr int64_t kTimeWidth = 64;

// Token ids: "a".."z" 0..25, "a</w>".."z</w>" 26..51, "!" 52, "!</w>" 53, the start and end texts
// 54 and 55, then the merges "ca" 56 and "cat</w>" 57.
std::string tokenizer_json() {
  std::string vocab;
  for (int i = 0; i < 26; ++i) {
    const char c = static_cast<char>('a' + i);
    vocab += "\"" + std::string(1, c) + "\":" + std::to_string(i) + ",";
    vocab += "\"" + std::string(1, c) + "</w>\":" + std::to_string(26 + i) + ",";
  }
  vocab += R"("!":52,"!</w>":53,"<|startoftext|>":54,"<|endoftext|>":55,"ca":56,"cat</w>":57)";
  return R"({"normalizer":{"type":"Sequence","normalizers":[{"type":"NFC"},)"
         R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "},{"type":"Lowercase"}]},)"
         R"("pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":)"
         R"("<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"},)"
         R"("behavior":"Removed","invert":true},{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,)"
         R"("use_regex":false}]},"model":{"type":"BPE","vocab":{)" +
         vocab +
         R"(},"merges":[["c","a"],["ca","t</w>"]],"continuing_subword_prefix":"","end_of_word_suffix":"</w>",)"
         R"("unk_token":"<|endoftext|>"},"post_processor":{"type":"RobertaProcessing","sep":["<|endoftext|>",55],)"
         R"("cls":["<|startoftext|>",54]},"decoder":{"type":"BPEDecoder","suffix":"</w>"},"added_tokens":[)"
         R"({"id":54,"content":"<|startoftext|>","special":true},{"id":55,"content":"<|endoftext|>","special":true}]})";
}

// Seeded random tensors with the published names.
class TensorSet {
 public:
  TensorSet(uint32_t seed, safetensors::Dtype dtype) : gen_(seed), dtype_(dtype) {}

  void add(const std::string& name, std::vector<int64_t> shape, float scale = 0.1f, float base = 0.0f) {
    size_t n = 1;
    for (auto d : shape) n *= static_cast<size_t>(d);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> values(n);
    for (auto& v : values) v = base + dist(gen_);
    tensors_.push_back({name, std::move(shape), std::move(values), dtype_});
  }
  void norm(const std::string& name, int64_t c) {
    add(name + ".weight", {c}, 0.1f, 1.0f);
    add(name + ".bias", {c});
  }
  void linear(const std::string& name, int64_t in, int64_t out, bool bias = true) {
    add(name + ".weight", {out, in});
    if (bias) add(name + ".bias", {out});
  }
  void conv(const std::string& name, int64_t in, int64_t out, int64_t k) {
    add(name + ".weight", {out, in, k, k});
    add(name + ".bias", {out});
  }
  void write(const fs::path& path) { ASSERT_TRUE(safetensors::write(path, tensors_).ok()); }

 private:
  std::mt19937 gen_;
  safetensors::Dtype dtype_;
  std::vector<safetensors::Named> tensors_;
};

void write_clip(const fs::path& path, int64_t width, uint32_t seed) {
  TensorSet t(seed, safetensors::Dtype::F32);
  t.add("text_model.embeddings.token_embedding.weight", {kVocab, width}, 1.0f);
  t.add("text_model.embeddings.position_embedding.weight", {77, width}, 0.5f);
  const std::string p = "text_model.encoder.layers.0.";
  t.norm(p + "layer_norm1", width);
  t.norm(p + "layer_norm2", width);
  for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) t.linear(p + "self_attn." + proj, width, width);
  t.linear(p + "mlp.fc1", width, 2 * width);
  t.linear(p + "mlp.fc2", 2 * width, width);
  t.norm("text_model.final_layer_norm", width);
  t.write(path);
}

void unet_resnet(TensorSet& t, const std::string& p, int64_t in, int64_t out) {
  t.norm(p + "norm1", in);
  t.conv(p + "conv1", in, out, 3);
  t.linear(p + "time_emb_proj", kTimeWidth, out);
  t.norm(p + "norm2", out);
  t.conv(p + "conv2", out, out, 3);
  if (in != out) t.conv(p + "conv_shortcut", in, out, 1);
}

void unet_transformer(TensorSet& t, const std::string& p, int64_t c, int64_t cross, bool conv_projection) {
  t.norm(p + "norm", c);
  if (conv_projection) {
    t.conv(p + "proj_in", c, c, 1);
    t.conv(p + "proj_out", c, c, 1);
  } else {
    t.linear(p + "proj_in", c, c);
    t.linear(p + "proj_out", c, c);
  }
  const std::string b = p + "transformer_blocks.0.";
  for (const char* n : {"norm1", "norm2", "norm3"}) t.norm(b + n, c);
  for (const char* n : {"to_q", "to_k", "to_v"}) t.linear(b + "attn1." + n, c, c, false);
  t.linear(b + "attn1.to_out.0", c, c);
  t.linear(b + "attn2.to_q", c, c, false);
  t.linear(b + "attn2.to_k", cross, c, false);
  t.linear(b + "attn2.to_v", cross, c, false);
  t.linear(b + "attn2.to_out.0", c, c);
  t.linear(b + "ff.net.0.proj", c, 4 * c);
  t.linear(b + "ff.net.2", 2 * c, c);
}

// One halving: down block 0 (32 channels, no attention), down block 1 (64, attention), the middle
// block, up block 0 (64, attention, doubling) and up block 1 (32).
void write_unet(const fs::path& path, int64_t cross, bool sd15_style) {
  TensorSet t(31, safetensors::Dtype::F16);
  t.conv("conv_in", 4, 32, 3);
  t.linear("time_embedding.linear_1", 32, kTimeWidth);
  t.linear("time_embedding.linear_2", kTimeWidth, kTimeWidth);
  unet_resnet(t, "down_blocks.0.resnets.0.", 32, 32);
  t.conv("down_blocks.0.downsamplers.0.conv", 32, 32, 3);
  unet_resnet(t, "down_blocks.1.resnets.0.", 32, 64);
  unet_transformer(t, "down_blocks.1.attentions.0.", 64, cross, sd15_style);
  unet_resnet(t, "mid_block.resnets.0.", 64, 64);
  unet_transformer(t, "mid_block.attentions.0.", 64, cross, sd15_style);
  unet_resnet(t, "mid_block.resnets.1.", 64, 64);
  unet_resnet(t, "up_blocks.0.resnets.0.", 128, 64);
  unet_transformer(t, "up_blocks.0.attentions.0.", 64, cross, sd15_style);
  unet_resnet(t, "up_blocks.0.resnets.1.", 96, 64);
  unet_transformer(t, "up_blocks.0.attentions.1.", 64, cross, sd15_style);
  t.conv("up_blocks.0.upsamplers.0.conv", 64, 64, 3);
  unet_resnet(t, "up_blocks.1.resnets.0.", 96, 32);
  unet_resnet(t, "up_blocks.1.resnets.1.", 64, 32);
  t.norm("conv_norm_out", 32);
  t.conv("conv_out", 32, 4, 3);
  t.write(path);
}

void vae_resnet(TensorSet& t, const std::string& p, int64_t c) {
  t.norm(p + "norm1", c);
  t.conv(p + "conv1", c, c, 3);
  t.norm(p + "norm2", c);
  t.conv(p + "conv2", c, c, 3);
}

// Four blocks of 32 channels with one layer each; three doublings take 64 to 512.
void write_vae(const fs::path& path, bool old_attention_names) {
  TensorSet t(41, safetensors::Dtype::F32);
  t.conv("post_quant_conv", 4, 4, 1);
  t.conv("quant_conv", 8, 8, 1);  // the encoder's side, never read by decoding
  t.conv("decoder.conv_in", 4, 32, 3);
  vae_resnet(t, "decoder.mid_block.resnets.0.", 32);
  const std::string a = "decoder.mid_block.attentions.0.";
  t.norm(a + "group_norm", 32);
  if (old_attention_names) {
    for (const char* n : {"query", "key", "value", "proj_attn"}) t.linear(a + n, 32, 32);
  } else {
    for (const char* n : {"to_q", "to_k", "to_v", "to_out.0"}) t.linear(a + n, 32, 32);
  }
  vae_resnet(t, "decoder.mid_block.resnets.1.", 32);
  for (int i = 0; i < 4; ++i) {
    const std::string p = "decoder.up_blocks." + std::to_string(i) + ".";
    vae_resnet(t, p + "resnets.0.", 32);
    if (i < 3) t.conv(p + "upsamplers.0.conv", 32, 32, 3);
  }
  t.norm("decoder.conv_norm_out", 32);
  t.conv("decoder.conv_out", 32, 3, 3);
  t.write(path);
}

constexpr int64_t kClipWidth = 128;
constexpr int64_t kClip2Width = 192;

// A complete model folder: the SDXL-Turbo layout unless `sd15`.
void write_model(const fs::path& dir, bool sd15) {
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "tokenizer.json");
    out << tokenizer_json();
  }
  write_clip(dir / "clip.safetensors", kClipWidth, 21);
  if (!sd15) write_clip(dir / "clip2.safetensors", kClip2Width, 22);
  write_unet(dir / "unet.safetensors", sd15 ? kClipWidth : kClipWidth + kClip2Width, sd15);
  write_vae(dir / "vae.safetensors", sd15);
}

struct Picture {
  uint32_t width = 0, height = 0, format = 0;
  std::vector<uint8_t> pixels;
};

Picture read_png(const std::string& bytes) {
  Picture p;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return p;
  p.width = image.width;
  p.height = image.height;
  p.format = image.format;
  image.format = PNG_FORMAT_RGB;
  p.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr)) p.pixels.clear();
  return p;
}

bool image_resident() {
  for (const auto& m : res::resident_models())
    if (m.slot == "image") return true;
  return false;
}

class ImagePipeline : public ::testing::Test {
 protected:
  void SetUp() override { res::residency_forget(res::ResidencySlot::image); }
  void TearDown() override { res::residency_forget(res::ResidencySlot::image); }

  fs::path model_dir(const std::string& id) const { return home_.store() / "image" / id; }
  Result<std::string> generate(const std::string& model, const std::string& prompt, std::optional<uint64_t> steps,
                               std::optional<uint64_t> seed) {
    return local_image_generate(paths_, state_, GenerateImageRequest{model, prompt, steps, seed});
  }
  std::optional<std::string> loaded_id() {
    auto slot = state_.engine.lock();
    if (!slot.ok() || !slot.value()->has_value()) return std::nullopt;
    return (*slot.value())->model_id;
  }

  test::TempDir data_{"qm-image"};
  test::DataHome home_{data_.path()};
  shell::PathResolver paths_;
  LocalImageState state_;
};

TEST_F(ImagePipeline, TurboGivesA512PngThatTheSeedDecides) {
  write_model(model_dir("tiny-turbo"), false);
  auto first = generate("tiny-turbo", "A cat!", std::nullopt, 7);
  ASSERT_TRUE(first.ok()) << first.message();
  const Picture picture = read_png(*first);
  EXPECT_EQ(picture.width, 512u);
  EXPECT_EQ(picture.height, 512u);
  EXPECT_EQ(picture.format, static_cast<uint32_t>(PNG_FORMAT_RGB));
  ASSERT_EQ(picture.pixels.size(), 512u * 512u * 3u);
  EXPECT_EQ(loaded_id(), "tiny-turbo");
  EXPECT_TRUE(image_resident());

  // The loaded model serves the next request without reading a file again.
  fs::remove_all(model_dir("tiny-turbo"));
  auto again = generate("tiny-turbo", "A cat!", std::nullopt, 7);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(*again, *first);
  auto other_seed = generate("tiny-turbo", "A cat!", 2, 8);
  ASSERT_TRUE(other_seed.ok()) << other_seed.message();
  EXPECT_NE(*other_seed, *first);
  // No seed is seed 0.
  auto unseeded = generate("tiny-turbo", "A cat!", 1, std::nullopt);
  auto zero = generate("tiny-turbo", "A cat!", 1, 0);
  ASSERT_TRUE(unseeded.ok() && zero.ok());
  EXPECT_EQ(*unseeded, *zero);
}

TEST_F(ImagePipeline, Sd15RunsWithGuidanceAndNeverReadsClip2) {
  write_model(model_dir("sd15"), true);
  ASSERT_FALSE(fs::exists(model_dir("sd15") / "clip2.safetensors"));
  auto png = generate("sd15", "a cat", 1, 3);
  ASSERT_TRUE(png.ok()) << png.message();
  const Picture picture = read_png(*png);
  EXPECT_EQ(picture.width, 512u);
  EXPECT_EQ(picture.height, 512u);
  EXPECT_EQ(picture.pixels.size(), 512u * 512u * 3u);
  EXPECT_EQ(loaded_id(), "sd15");

  // The same files under another id select the two-encoder configuration, which needs clip2.
  fs::copy(model_dir("sd15"), model_dir("no-clip2"), fs::copy_options::recursive);
  auto turbo = generate("no-clip2", "a cat", 1, 3);
  ASSERT_FALSE(turbo.ok());
  EXPECT_THAT(turbo.message(), StartsWith("build clip2: "));
  // The failed load dropped the old model and left the slot and its residency entry empty.
  EXPECT_EQ(loaded_id(), std::nullopt);
  EXPECT_FALSE(image_resident());
}

TEST_F(ImagePipeline, EveryLoadFailureNamesItsStep) {
  struct Case {
    std::string id;
    std::function<void(const fs::path&)> spoil;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"no-tokenizer", [](const fs::path& d) { fs::remove(d / "tokenizer.json"); }, "load tokenizer.json: "},
      {"bad-tokenizer",
       [](const fs::path& d) { std::ofstream(d / "tokenizer.json", std::ios::trunc) << "{"; },
       "load tokenizer.json: "},
      {"no-clip", [](const fs::path& d) { fs::remove(d / "clip.safetensors"); }, "build clip: "},
      {"bad-clip", [](const fs::path& d) { std::ofstream(d / "clip.safetensors", std::ios::trunc) << "12345678"; },
       "build clip: "},
      {"no-clip2", [](const fs::path& d) { fs::remove(d / "clip2.safetensors"); }, "build clip2: "},
      {"no-unet", [](const fs::path& d) { fs::remove(d / "unet.safetensors"); }, "build unet: "},
      {"narrow-unet", [](const fs::path& d) { write_unet(d / "unet.safetensors", kClipWidth, false); },
       "build unet: the cross-attention takes 128 channels, the text encoders give 320"},
      {"no-vae", [](const fs::path& d) { fs::remove(d / "vae.safetensors"); }, "build vae: "},
      {"clip-as-vae",
       [](const fs::path& d) { fs::copy_file(d / "clip.safetensors", d / "vae.safetensors", fs::copy_options::overwrite_existing); },
       "build vae: missing tensor post_quant_conv.weight"},
  };
  write_model(model_dir("template"), false);
  for (const auto& c : cases) {
    fs::copy(model_dir("template"), model_dir(c.id), fs::copy_options::recursive);
    c.spoil(model_dir(c.id));
    auto got = generate(c.id, "a cat", 1, 1);
    ASSERT_FALSE(got.ok()) << c.id;
    EXPECT_THAT(got.message(), StartsWith(c.prefix)) << c.id;
    EXPECT_EQ(loaded_id(), std::nullopt) << c.id;
    EXPECT_FALSE(image_resident()) << c.id;
  }
  auto missing_folder = generate("never-downloaded", "a cat", 1, 1);
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_THAT(missing_folder.message(), StartsWith("load tokenizer.json: "));
}

TEST_F(ImagePipeline, RefusesBadIdsAndAPoisonedLock) {
  for (const std::string& id : std::vector<std::string>{"", "../escape", ".hidden", "a..b", "sp ace", std::string(128, 'x')}) {
    auto got = generate(id, "a cat", 1, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.message(), "invalid image model id: " + id);
  }
  state_.engine.poison();
  auto poisoned = generate("sd15", "a cat", 1, 1);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.message(), "image engine poisoned");
  EXPECT_FALSE(unload_image_if_idle(state_));
}

TEST_F(ImagePipeline, ResidencyRefusalLeavesTheSlotEmpty) {
  write_model(model_dir("tiny-turbo"), false);
  // Another engine holds more than any budget and cannot let go.
  res::residency_registry().set_over_budget_allowed(true);
  ASSERT_TRUE(res::residency_acquire(res::ResidencySlot::media, UINT64_MAX / 4, [] { return false; }).ok());
  res::residency_registry().set_over_budget_allowed(false);
  auto got = generate("tiny-turbo", "a cat", 1, 1);
  res::residency_forget(res::ResidencySlot::media);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.message(), StartsWith("not enough memory"));
  EXPECT_EQ(loaded_id(), std::nullopt);
}

TEST_F(ImagePipeline, UnloaderEmptiesTheSlotOnlyWhenIdle) {
  write_model(model_dir("tiny-turbo"), false);
  auto engine = load_stable_diffusion(paths_, "tiny-turbo");
  ASSERT_TRUE(engine.ok()) << engine.message();
  EXPECT_EQ(engine->model_id, "tiny-turbo");
  EXPECT_FALSE(engine->sd15);
  EXPECT_TRUE(engine->clip2);
  {
    auto slot = state_.engine.lock();
    ASSERT_TRUE(slot.ok());
    slot.value()->emplace(std::move(engine).value());
    // A request holds the lock: the registry is told the model is busy.
    EXPECT_FALSE(std::async(std::launch::async, [this] { return unload_image_if_idle(state_); }).get());
  }
  EXPECT_EQ(loaded_id(), "tiny-turbo");
  EXPECT_TRUE(unload_image_if_idle(state_));
  EXPECT_EQ(loaded_id(), std::nullopt);
}

TEST_F(ImagePipeline, PromptTokensAreCutAndPadded) {
  auto tokenizer = hf_tokenizer::Tokenizer::parse(tokenizer_json());
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.message();
  const auto sd15 = config_for("sd15").encoders[0];
  const auto turbo = config_for("x").encoders[1];

  auto short_ids = prompt_tokens(*tokenizer, sd15, "a CAT");
  ASSERT_EQ(short_ids.size(), 77u);
  EXPECT_EQ(std::vector<int32_t>(short_ids.begin(), short_ids.begin() + 4), (std::vector<int32_t>{54, 26, 57, 55}));
  for (size_t i = 4; i < 77; ++i) EXPECT_EQ(short_ids[i], 55) << i;  // "<|endoftext|>"
  auto turbo_ids = prompt_tokens(*tokenizer, turbo, "a cat");
  for (size_t i = 4; i < 77; ++i) EXPECT_EQ(turbo_ids[i], 52) << i;  // the vocabulary entry "!"
  auto empty = prompt_tokens(*tokenizer, sd15, "");
  EXPECT_EQ(std::vector<int32_t>(empty.begin(), empty.begin() + 2), (std::vector<int32_t>{54, 55}));

  std::string long_prompt;
  for (int i = 0; i < 100; ++i) long_prompt += "cat ";
  auto long_ids = prompt_tokens(*tokenizer, sd15, long_prompt);
  ASSERT_EQ(long_ids.size(), 77u);
  EXPECT_EQ(long_ids.front(), 54);
  for (size_t i = 1; i < 77; ++i) EXPECT_EQ(long_ids[i], 57) << i;  // cut: no end token fits

  TextEncoderSettings unknown_pad = sd15;
  unknown_pad.pad = "<pad>";
  auto zero_padded = prompt_tokens(*tokenizer, unknown_pad, "a");
  EXPECT_EQ(zero_padded.back(), 0);
}

}  // namespace
}  // namespace qm::local_image
