// Whole requests on tiny random-weight models with the published tensor names: both configurations
// end to end at the real 512 x 512 size, seeds, reuse of the loaded model, every load failure, the
// poisoned lock, the residency slot and its unloader, and the prompt's token ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <random>

#include "hf_tokenizer/tokenizer.h"
#include "local_ai/residency/residency.h"
#include "local_ai_custom_files/fixture.h"
#include "local_image/engine.h"
#include "local_image/graph.h"
#include "local_image/unet.h"
#include "local_image/tiny_models.h"
#include "safetensors/safetensors.h"
#include "support/damaged_safetensors.h"
#include "support/temp_dir.h"
#include "support/torch_reference.h"

namespace qm::local_image {
namespace {

// Running the call as an initializer sets the count before a fixture is built. The seed tests
// compare PNG bytes for equality, so their requests should all compute under the same setting.
[[maybe_unused]] const bool kOneThread = (set_compute_threads(1), true);

namespace fs = std::filesystem;
namespace res = local_ai::residency;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace test_models;

// Size and format are the file's own; pixels holds the picture converted to RGB. A failed decode
// shows as zeros or an empty pixel vector, so callers check the pixel count.
struct Picture {
  uint32_t width = 0, height = 0, format = 0;
  std::vector<uint8_t> pixels;
};

Picture read_png(const std::string& bytes) {
  Picture p;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // A header that cannot be read returns the default Picture, with size 0 x 0 and no pixels.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return p;
  p.width = image.width;
  p.height = image.height;
  // The format has to be saved before the next line replaces it, or the check that the file itself
  // is RGB would test nothing.
  p.format = image.format;
  image.format = PNG_FORMAT_RGB;
  // PNG_IMAGE_SIZE depends on image.format, so the buffer is sized after RGB has been chosen:
  // width * height * 3 bytes.
  p.pixels.resize(PNG_IMAGE_SIZE(image));
  // When the pixel data fails to decode, the size is kept but the half-filled buffer is dropped.
  if (!png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr)) p.pixels.clear();
  return p;
}

// Asks the residency registry, not the engine slot. The tests check both because a failed load has
// to clear both.
bool image_resident() {
  for (const auto& m : res::resident_models())
    if (m.slot == "image") return true;
  return false;
}

class ImagePipeline : public ::testing::Test {
 protected:
  // The registry outlives a single test, so an entry left by an earlier one is dropped before this
  // test starts.
  void SetUp() override { res::residency_forget(res::ResidencySlot::image); }
  // TearDown runs before the fixture's members are destroyed, so the image entry is gone before
  // the state it stands for.
  void TearDown() override { res::residency_forget(res::ResidencySlot::image); }

  fs::path model_dir(const std::string& id) const { return home_.store() / "image" / id; }
  // Runs a whole request through the public entry point on the fixture's state. Calls within one
  // test therefore share a loaded engine.
  Result<std::string> generate(const std::string& model, const std::string& prompt, std::optional<uint64_t> steps,
                               std::optional<uint64_t> seed) {
    return local_image_generate(paths_, state_, GenerateImageRequest{model, prompt, steps, seed});
  }
  // Takes the engine lock, so a test must first let go of a guard it holds itself. A poisoned lock
  // and an empty slot both give nullopt.
  std::optional<std::string> loaded_id() {
    auto slot = state_.engine.lock();
    if (!slot.ok() || !slot.value()->has_value()) return std::nullopt;
    return (*slot.value())->model_id;
  }

  // Members are built from top to bottom and destroyed in reverse. home_ needs data_.path(), so
  // data_ comes first, and the directory is removed after the engine state has gone.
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
  // 512 * 512 * 3 is 786432 bytes, which also proves that the pixel data decoded, since a failure
  // leaves the vector empty.
  ASSERT_EQ(picture.pixels.size(), 512u * 512u * 3u);
  EXPECT_EQ(loaded_id(), "tiny-turbo");
  EXPECT_TRUE(image_resident());

  // The loaded model serves the next request without reading a file again.
  fs::remove_all(model_dir("tiny-turbo"));
  auto again = generate("tiny-turbo", "A cat!", std::nullopt, 7);
  ASSERT_TRUE(again.ok()) << again.message();
  // Equal bytes mean that the noise, the sampling and the PNG encoding all repeat for a given
  // seed.
  EXPECT_EQ(*again, *first);
  auto other_seed = generate("tiny-turbo", "A cat!", 2, 8);
  ASSERT_TRUE(other_seed.ok()) << other_seed.message();
  EXPECT_NE(*other_seed, *first);
  // No seed is seed 0.
  auto unseeded = generate("tiny-turbo", "A cat!", 1, std::nullopt);
  // Both requests run one step, so the way the seed is given is the one difference between them.
  auto zero = generate("tiny-turbo", "A cat!", 1, 0);
  ASSERT_TRUE(unseeded.ok() && zero.ok());
  EXPECT_EQ(*unseeded, *zero);
}

TEST_F(ImagePipeline, Sd15RunsWithGuidanceAndNeverReadsClip2) {
  write_model(model_dir("sd15"), true);
  // Checks the precondition: with no second encoder on disk, the request below succeeds only if
  // this configuration never needs that file.
  ASSERT_FALSE(fs::exists(model_dir("sd15") / "clip2.safetensors"));
  auto png = generate("sd15", "a cat", 1, 3);
  ASSERT_TRUE(png.ok()) << png.message();
  const Picture picture = read_png(*png);
  EXPECT_EQ(picture.width, 512u);
  EXPECT_EQ(picture.height, 512u);
  EXPECT_EQ(picture.pixels.size(), 512u * 512u * 3u);
  EXPECT_EQ(loaded_id(), "sd15");
  // An empty prompt is a valid one: its embedding is the unconditional one.
  auto empty = generate("sd15", "", 1, 3);
  ASSERT_TRUE(empty.ok()) << empty.message();
  EXPECT_EQ(read_png(*empty).pixels.size(), 512u * 512u * 3u);

  // The same files under another id select the two-encoder configuration, which needs clip2.
  fs::copy(model_dir("sd15"), model_dir("no-clip2"), fs::copy_options::recursive);
  auto turbo = generate("no-clip2", "a cat", 1, 3);
  ASSERT_FALSE(turbo.ok());
  // The tokenizer and the first encoder load before this error, so the request gets as far as the
  // second encoder.
  EXPECT_THAT(turbo.message(), StartsWith("build clip2: "));
  // The failed load dropped the old model and left the slot and its residency entry empty.
  EXPECT_EQ(loaded_id(), std::nullopt);
  EXPECT_FALSE(image_resident());
}

TEST_F(ImagePipeline, EveryLoadFailureNamesItsStep) {
  // The id doubles as the folder name, and spoil damages that folder's copy. The prefix is
  // compared with the start of the message, because what follows can depend on the system.
  struct Case {
    std::string id;
    std::function<void(const fs::path&)> spoil;
    std::string prefix;
  };
  // The cases follow the load from tokenizer to VAE. "12345678" is just the eight bytes
  // safetensors uses for its header length, with no header behind it. The narrow UNet expects the
  // first encoder's 128 channels, while both encoders joined give 128 + 192 = 320. The VAE must
  // enlarge 8 times, since a 512 picture starts from a latent side of 64; 4 times would give 256.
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
      {"unet-short-of-a-layer",
       [](const fs::path& d) { write_unet(d / "unet.safetensors", kClipWidth + kClip2Width, false, false); },
       "build unet: the up blocks leave 1 skip connections unused"},
      {"no-vae", [](const fs::path& d) { fs::remove(d / "vae.safetensors"); }, "build vae: "},
      {"vae-times-4", [](const fs::path& d) { write_vae(d / "vae.safetensors", false, 2); },
       "build vae: the decoder enlarges 4 times, not 8"},
      {"clip-as-vae",
       [](const fs::path& d) { fs::copy_file(d / "clip.safetensors", d / "vae.safetensors", fs::copy_options::overwrite_existing); },
       "build vae: missing tensor post_quant_conv.weight"},
  };
  // The complete model is written once and copied for each case, so a case has a single fault and
  // its message can be traced to it.
  write_model(model_dir("template"), false);
  for (const auto& c : cases) {
    fs::copy(model_dir("template"), model_dir(c.id), fs::copy_options::recursive);
    c.spoil(model_dir(c.id));
    auto got = generate(c.id, "a cat", 1, 1);
    ASSERT_FALSE(got.ok()) << c.id;
    EXPECT_THAT(got.message(), StartsWith(c.prefix)) << c.id;
    // This also prepares the next case: with the slot empty, no earlier model can answer for it.
    EXPECT_EQ(loaded_id(), std::nullopt) << c.id;
    EXPECT_FALSE(image_resident()) << c.id;
  }
  // With the whole folder absent the error is the tokenizer's, because that is the first file the
  // load opens.
  auto missing_folder = generate("never-downloaded", "a cat", 1, 1);
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_THAT(missing_folder.message(), StartsWith("load tokenizer.json: "));
}

TEST_F(ImagePipeline, RefusesBadIdsAndAPoisonedLock) {
  // The id becomes a folder name. The list has an empty name, a path that climbs out, a leading
  // dot, a double dot, a space and a name of 128 characters.
  for (const std::string& id : std::vector<std::string>{"", "../escape", ".hidden", "a..b", "sp ace", std::string(128, 'x')}) {
    auto got = generate(id, "a cat", 1, 1);
    ASSERT_FALSE(got.ok());
    // None of these folders exists, yet the message is about the id, so the check comes before any
    // file is opened.
    EXPECT_EQ(got.message(), "invalid image model id: " + id);
  }
  state_.engine.poison();
  // The id is valid and no model was written, so getting this message shows that the lock is taken
  // before the load begins.
  auto poisoned = generate("sd15", "a cat", 1, 1);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.message(), "image engine poisoned");
  // A poisoned lock counts as not unloaded, and the caller gets false instead of a failure.
  EXPECT_FALSE(unload_image_if_idle(state_));
}

TEST_F(ImagePipeline, ResidencyRefusalLeavesTheSlotEmpty) {
  write_model(model_dir("tiny-turbo"), false);
  // Another engine holds more than any budget and cannot let go.
  res::residency_registry().set_over_budget_allowed(true);
  // The size is about 4.6 * 10^18 bytes, and a quarter of the range leaves room to add another
  // model's size without wrapping. The callback returns false, so the registry cannot free this
  // entry to make room.
  ASSERT_TRUE(res::residency_acquire(res::ResidencySlot::media, UINT64_MAX / 4, [] { return false; }).ok());
  // The permission was needed to enter the huge entry. It must be withdrawn before the request, or
  // the image model could be let in over budget as well.
  res::residency_registry().set_over_budget_allowed(false);
  auto got = generate("tiny-turbo", "a cat", 1, 1);
  // Done before the assertions, because a failing ASSERT leaves the test at once and the fixture
  // clears just the image slot.
  res::residency_forget(res::ResidencySlot::media);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.message(), StartsWith("not enough memory"));
  EXPECT_EQ(loaded_id(), std::nullopt);
}

TEST_F(ImagePipeline, UnloaderEmptiesTheSlotOnlyWhenIdle) {
  write_model(model_dir("tiny-turbo"), false);
  // Loading directly gives an engine without a request, so the test can place it in the slot
  // itself.
  auto engine = load_stable_diffusion(paths_, "tiny-turbo");
  ASSERT_TRUE(engine.ok()) << engine.message();
  EXPECT_EQ(engine->model_id, "tiny-turbo");
  EXPECT_FALSE(engine->sd15);
  EXPECT_TRUE(engine->clip2);
  {
    // The guard lives to the end of this block. The busy check runs on another thread because
    // trying a standard mutex that the same thread already holds is undefined; get() waits for the
    // answer while the lock is still held.
    auto slot = state_.engine.lock();
    ASSERT_TRUE(slot.ok());
    slot.value()->emplace(std::move(engine).value());
    // A request holds the lock: the registry is told the model is busy.
    EXPECT_FALSE(std::async(std::launch::async, [this] { return unload_image_if_idle(state_); }).get());
  }
  // The refused unload must have left the model in place.
  EXPECT_EQ(loaded_id(), "tiny-turbo");
  // The guard is gone, so the same call now gets the lock and empties the slot.
  EXPECT_TRUE(unload_image_if_idle(state_));
  EXPECT_EQ(loaded_id(), std::nullopt);
}

TEST_F(ImagePipeline, DamagedWeightsInEveryFileAreNamedAtLoad) {
  write_model(model_dir("template"), false);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string file, prefix;
    float value;
  };
  // Not-a-number and both infinities each appear, spread over the four weight files, so the check
  // cannot be a test for NaN alone.
  const Case cases[] = {
      {"clip.safetensors", "build clip: ", nan},     {"clip2.safetensors", "build clip2: ", inf},
      {"unet.safetensors", "build unet: ", -inf},    {"vae.safetensors", "build vae: ", nan},
  };
  for (const auto& c : cases) {
    // The folder name is reused, and fs::copy reports an error when a target file already exists,
    // so the previous round's files go first.
    fs::remove_all(model_dir("damaged"));
    fs::copy(model_dir("template"), model_dir("damaged"), fs::copy_options::recursive);
    // The helper returns the name of the tensor it changed, so the expected message can name it
    // without the test knowing the file's contents.
    const std::string tensor = test::poison_tensor(model_dir("damaged") / c.file, "", c.value, 3);
    auto got = generate("damaged", "a cat", 1, 1);
    ASSERT_FALSE(got.ok()) << c.file;
    EXPECT_EQ(got.message(), c.prefix + "tensor " + tensor + " holds values that are not finite numbers");
    EXPECT_EQ(loaded_id(), std::nullopt);
    EXPECT_FALSE(image_resident());
  }
}

TEST_F(ImagePipeline, RequestsAtTheirLimitsGiveAPicture) {
  write_model(model_dir("tiny-turbo"), false);
  // Seven bytes are added at a time until 2^20 is reached, which ends at 149797 * 7 = 1048579
  // bytes. That is far below the tokenizer's limit of 16777216, so the prompt is cut to length and
  // not refused.
  std::string megabyte;
  while (megabyte.size() < (1u << 20)) megabyte += "a cat! ";
  struct Case {
    std::string name, prompt;
    std::optional<uint64_t> steps, seed;
  };
  // Steps are held within the schedule (0 is one step, past the most the most); every seed is valid.
  const Case cases[] = {
      {"no steps", "a cat", 0, 1},
      {"largest seed", "a cat", 1, std::numeric_limits<uint64_t>::max()},
      {"a megabyte of prompt", megabyte, 1, 2},
      {"only spaces", "   ", 1, 3},
  };
  // The first case loads the model and the others reuse it, so what varies is the request.
  for (const auto& c : cases) {
    auto png = generate("tiny-turbo", c.prompt, c.steps, c.seed);
    ASSERT_TRUE(png.ok()) << c.name << ": " << png.message();
    EXPECT_EQ(read_png(*png).pixels.size(), 512u * 512u * 3u) << c.name;
  }
  // The pictures above cannot show how many steps ran, so the two ends of the range are checked on
  // the function itself.
  EXPECT_EQ(resolve_steps(std::numeric_limits<uint64_t>::max(), config_for("tiny-turbo")), kMaxSteps);
  EXPECT_EQ(resolve_steps(0, config_for("sd15")), 1u);
}

// The whole of what the SDXL-Turbo UNet reads of a prompt, against the published pipeline written in
// PyTorch (tests/local_image/torch_sdxl.py): both encoders' penultimate states joined, the second's
// pooled projection and the 512 x 512 size features through the added embedding, and the UNet on
// them; the predicted noise within 1 % of its largest value. A fault in any piece of the glue (the
// wrong layer, the encoders joined the other way, the first encoder's pooled output, other sizes)
// moves the prediction far past that.
TEST_F(ImagePipeline, TurboTextConditioningAndUNetAgreeWithThePyTorchPipeline) {
  if (!test::torch_python()) GTEST_SKIP() << test::kNoTorch;
  write_model(model_dir("tiny-turbo"), false);
  auto engine = load_stable_diffusion(paths_, "tiny-turbo");
  ASSERT_TRUE(engine.ok()) << engine.message();
  const std::string prompt = "a cat!";
  auto conditioning = text_conditioning(*engine, prompt);
  ASSERT_TRUE(conditioning.ok()) << conditioning.message();
  // The UNet works on latents an eighth of the picture's side: 512 / 8 = 64, so the sample below
  // has 4 * 64 * 64 = 16384 values.
  const int64_t side = engine->config.height / 8;
  std::mt19937 gen(5);
  std::normal_distribution<float> normal;
  std::vector<float> sample(static_cast<size_t>(4 * side * side));
  for (auto& v : sample) v = normal(gen);
  // The timestep 999 and the sample must be the same ones the script is given below, or the two
  // predictions would not be comparable.
  auto got = engine->unet->forward(sample, 1, 999.0f, conditioning->context, 77, conditioning->added);
  ASSERT_TRUE(got.ok()) << got.message();

  // Both encoders get their own list because their padding differs. The script receives finished
  // ids, so this comparison starts after tokenization.
  const auto token_list = [&](const TextEncoderSettings& settings) {
    auto ids = prompt_tokens(*engine->tokenizer, settings, prompt);
    // A fatal ASSERT returns without a value, which a lambda returning a string cannot do. The
    // ids.ok() in the loop condition therefore keeps a failed result from being read.
    EXPECT_TRUE(ids.ok()) << ids.message();
    std::string list;
    for (size_t i = 0; ids.ok() && i < ids->size(); ++i) list += (i == 0 ? "" : ",") + std::to_string((*ids)[i]);
    return list;
  };
  const fs::path dir = model_dir("tiny-turbo");
  // The sample has to be on disk before the script starts, since it gets the path and not the
  // numbers.
  test::write_floats(data_ / "sample.f32", sample);
  ASSERT_TRUE(test::run_torch_script(
      "local_image/torch_sdxl.py",
      {(dir / "clip.safetensors").string(), (dir / "clip2.safetensors").string(), token_list(engine->config.encoders[0]),
       token_list(engine->config.encoders[1]), (dir / "unet.safetensors").string(), (data_ / "sample.f32").string(),
       std::to_string(side), "999", std::to_string(engine->config.height), std::to_string(engine->config.width),
       data_.path().string(), (data_ / "out.f32").string()},
      data_ / "log.txt"))
      << test::read_log(data_ / "log.txt");
  const auto want = test::read_floats(data_ / "out.f32");
  ASSERT_EQ(want.size(), got->size());
  double scale = 0;
  for (float v : want) scale = std::max(scale, static_cast<double>(std::abs(v)));
  // The tolerance is a share of the largest value. If all were zero the tolerance would be zero
  // too, and agreement would say nothing about the network.
  ASSERT_GT(scale, 0.0);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*got)[i], want[i], 0.01 * scale) << i;
}

TEST(PictureBytes, ClampsAndTurnsNotANumberIntoBlack) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // two pixels, three planes
  const std::vector<float> planes = {-1.0f, 1.0f, nan, 0.0f, 3.0f, -inf};
  // The planes are red {-1, 1}, green {NaN, 0} and blue {3, -inf}. Values from -1 to 1 map to 0 to
  // 255, so 0 gives 127.5, cut to 127, and 3 is held at 255. NaN needs its own rule because
  // converting it to an integer is undefined.
  EXPECT_EQ(rgb_bytes(planes, 2, 1), (std::vector<uint8_t>{0, 0, 255, 255, 127, 0}));
}

TEST_F(ImagePipeline, PromptTokensAreCutAndPadded) {
  auto tokenizer = hf_tokenizer::Tokenizer::parse(tokenizer_json());
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.message();
  const auto sd15 = config_for("sd15").encoders[0];
  // An id other than sd15 selects the two-encoder configuration; its second encoder is the one
  // with a pad token of its own.
  const auto turbo = config_for("x").encoders[1];

  // The capitals give the same id as "cat", so text is lowercased first. The ids are start 54, "a"
  // 26, "cat" 57 and end 55.
  auto short_ids = prompt_tokens(*tokenizer, sd15, "a CAT").value();
  ASSERT_EQ(short_ids.size(), 77u);
  EXPECT_EQ(std::vector<int32_t>(short_ids.begin(), short_ids.begin() + 4), (std::vector<int32_t>{54, 26, 57, 55}));
  for (size_t i = 4; i < 77; ++i) EXPECT_EQ(short_ids[i], 55) << i;  // "<|endoftext|>"
  auto turbo_ids = prompt_tokens(*tokenizer, turbo, "a cat").value();
  for (size_t i = 4; i < 77; ++i) EXPECT_EQ(turbo_ids[i], 52) << i;  // the vocabulary entry "!"
  // An empty prompt still gets its start and end tokens, so the encoder has an end token to pool
  // from.
  auto empty = prompt_tokens(*tokenizer, sd15, "").value();
  EXPECT_EQ(std::vector<int32_t>(empty.begin(), empty.begin() + 2), (std::vector<int32_t>{54, 55}));

  std::string long_prompt;
  // A hundred words and the two markers would make 102 ids, so 25 words have to go.
  for (int i = 0; i < 100; ++i) long_prompt += "cat ";
  auto long_ids = prompt_tokens(*tokenizer, sd15, long_prompt).value();
  ASSERT_EQ(long_ids.size(), 77u);
  EXPECT_EQ(long_ids.front(), 54);
  for (size_t i = 1; i < 76; ++i) EXPECT_EQ(long_ids[i], 57) << i;  // the first 75 tokens of the text
  EXPECT_EQ(long_ids.back(), 55);                                    // then the end token

  // Around the limit: up to 75 text tokens fit whole; past it the 75 first are kept and the end token
  // takes the last place. Both encoders' rules cut alike.
  for (const auto& settings : {sd15, turbo}) {
    // With 74 words the end token is at 75 and one pad follows at 76. With 75 it takes the last
    // place and no pad is left. With 76 and 77 the text is cut to 75 and looks the same as that.
    for (size_t n : {size_t{74}, size_t{75}, size_t{76}, size_t{77}}) {
      std::string text;
      for (size_t i = 0; i < n; ++i) text += "cat ";
      auto ids = prompt_tokens(*tokenizer, settings, text).value();
      ASSERT_EQ(ids.size(), 77u) << n;
      EXPECT_EQ(ids.front(), 54) << n;
      const size_t kept = std::min<size_t>(n, 75);
      for (size_t i = 1; i <= kept; ++i) EXPECT_EQ(ids[i], 57) << n << " at " << i;
      EXPECT_EQ(ids[kept + 1], 55) << n;  // the end token right after the text, or last when cut
      // Without a pad setting the end token itself fills the rest, so the expected id depends on
      // whether the option is set.
      for (size_t i = kept + 2; i < 77; ++i) EXPECT_EQ(ids[i], settings.pad ? 52 : 55) << n << " at " << i;
    }
  }

  TextEncoderSettings unknown_pad = sd15;
  // This name is not in the tiny vocabulary. The lookup then falls back to id 0 and the request
  // does not fail.
  unknown_pad.pad = "<pad>";
  auto zero_padded = prompt_tokens(*tokenizer, unknown_pad, "a").value();
  EXPECT_EQ(zero_padded.back(), 0);

  // One byte more than the tokenizer accepts. Length cutting works on tokens, so it cannot rescue
  // text that is refused before it is tokenized.
  auto oversized = prompt_tokens(*tokenizer, sd15, std::string(hf_tokenizer::Tokenizer::kMaxTextBytes + 1, 'a'));
  EXPECT_THAT(oversized.message(), StartsWith("tokenize: text of 16777217 bytes is past"));
}

}  // namespace
}  // namespace qm::local_image
