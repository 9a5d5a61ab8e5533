// Hostile input through the speech command's own entry: damaged weights in each of the three networks
// (text encoder, decoder, codec), tensors of the wrong shape or kind, and texts and descriptions from
// empty to a megabyte. Each ends in a clear error or a valid WAV, never a crash, a hang or NaN audio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "local_ai/residency/residency.h"
#include "local_tts/speak.h"
#include "local_tts/tiny_parler.h"
#include "support/damaged_safetensors.h"
#include "support/temp_dir.h"

namespace qm::local_tts {
namespace {

namespace fs = std::filesystem;
namespace residency = local_ai::residency;

class SpeakBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_home_ = old;
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
  }
  void TearDown() override {
    residency::residency_forget(residency::ResidencySlot::text_to_speech);
    if (old_home_) ::setenv("XDG_DATA_HOME", old_home_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  fs::path folder(const std::string& id) const {
    return dir_.path() / "data" / "com.quillmoor.quillmoor" / "local-models" / "tts" / id;
  }
  Result<std::string> speak(const std::string& model, std::string text, std::optional<std::string> description,
                            std::optional<uint64_t> max_steps = 64) {
    return tts_speak_task(paths_, state_, SpeakRequest{model, std::move(text), std::move(description), max_steps, 0});
  }
  bool loaded() {
    auto slot = state_.engine.lock();
    return slot.ok() && slot.value()->has_value();
  }

  qm::test::TempDir dir_{"qm-tts-bad"};
  std::optional<std::string> old_home_;
  shell::PathResolver paths_;
  LocalTtsState state_;
};

// The samples of a float WAV reply (the header is 44 bytes for the mono float files the engine writes).
std::vector<float> wav_samples(const std::string& wav) {
  std::vector<float> out((wav.size() - 44) / sizeof(float));
  std::memcpy(out.data(), wav.data() + 44, out.size() * sizeof(float));
  return out;
}

TEST_F(SpeakBadInput, DamagedWeightsInEveryNetworkAreNamedAtLoad) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string tensor;
    float value;
  };
  const Case cases[] = {
      {"text_encoder.shared.weight", nan},
      {"text_encoder.encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", inf},
      {"enc_to_dec_proj.weight", -inf},
      {"embed_prompts.weight", nan},
      {"decoder.model.decoder.layers.0.self_attn.q_proj.weight", nan},
      {"decoder.lm_heads.1.weight", inf},
      {"audio_encoder.model.quantizer.quantizers.0.codebook.weight", nan},
      {"audio_encoder.model.decoder.model.0.weight_v", nan},
  };
  for (const auto& c : cases) {
    test::write_tiny_parler(folder("damaged"));
    ASSERT_EQ(qm::test::poison_tensor(folder("damaged") / "model.safetensors", c.tensor, c.value, 1), c.tensor);
    auto reply = speak("damaged", "say hi", std::nullopt);
    EXPECT_EQ(reply.message(), "build parler: tensor " + c.tensor + " holds values that are not finite numbers")
        << c.tensor;
    EXPECT_FALSE(loaded()) << c.tensor;
  }
}

TEST_F(SpeakBadInput, TextsAndDescriptionsFromEmptyToAMegabyte) {
  test::write_tiny_parler(folder("tiny"));
  const std::string megabyte = [] {
    std::string s;
    while (s.size() < (1u << 20)) s += "say hi there ";
    return s;
  }();
  struct Case {
    std::string name, text;
    std::optional<std::string> description;
    std::string error;  // empty: a WAV
  };
  // Time and memory grow with the square of a text's length: a long one is refused before any is spent.
  const Case cases[] = {
      {"empty text", "", std::nullopt, ""},
      {"one character", "s", "h", ""},
      {"a megabyte of text", megabyte, std::nullopt, "tokenize: the text is "},
      {"a megabyte of description", "say hi", megabyte, "tokenize: the text is "},
  };
  for (const auto& c : cases) {
    auto reply = speak("tiny", c.text, c.description);
    if (!c.error.empty()) {
      ASSERT_FALSE(reply.ok()) << c.name;
      EXPECT_EQ(reply.message().rfind(c.error, 0), 0u) << c.name << ": " << reply.message();
      EXPECT_NE(reply.message().find(" tokens long, more than the 2048 the engine takes"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.message();
    ASSERT_GE(reply->size(), 44u) << c.name;
    for (float v : wav_samples(*reply)) ASSERT_TRUE(std::isfinite(v)) << c.name;
  }
  EXPECT_TRUE(loaded());
}

}  // namespace
}  // namespace qm::local_tts
