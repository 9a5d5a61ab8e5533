// Serving speech requests end to end on a tiny model in a temporary models folder: the WAV reply, the
// step limits, the voice description, loading and replacing models in the slot, every failure text
// and the residency bookkeeping, and hostile input (damaged weights in each network, texts and
// descriptions from empty to a megabyte).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cmath>
#include <cstring>
#include <limits>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_ai/residency/residency.h"
#include "local_tts/speak.h"
#include "local_tts/tiny_parler.h"
#include "support/damaged_safetensors.h"
#include "support/records_testing.h"
#include "support/temp_dir.h"

namespace qm::local_tts {
namespace {

namespace fs = std::filesystem;
namespace residency = local_ai::residency;
using test::Ending;
using test::TinyOptions;

// Copies the bytes out because a field in the string need not be aligned for a 32-bit read. The
// result is in the host's byte order, so it matches the little-endian WAV fields on a
// little-endian machine. The caller must have checked that at + 4 is within the string.
uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
uint16_t u16_at(const std::string& bytes, size_t at) {
  uint16_t v;
  std::memcpy(&v, bytes.data() + at, 2);
  return v;
}

// Asks the residency registry, which is shared by the whole process and not held in the fixture,
// so an entry left by one test would be seen by the next.
bool tts_resident() {
  for (const auto& r : residency::resident_models())
    if (r.slot == "text-to-speech") return true;
  return false;
}

// Takes the step limit before the description, the other way round from SpeakRequest, because most
// tests set the limit alone. The body puts them back in the record's order.
SpeakRequest request(std::string model, std::string text, std::optional<uint64_t> max_steps = std::nullopt,
                     std::optional<std::string> description = std::nullopt,
                     std::optional<uint64_t> seed = std::nullopt) {
  return SpeakRequest{std::move(model), std::move(text), std::move(description), max_steps, seed};
}

// Gives each test its own data folder and its own engine slot. Calls to speak() within one test
// share that slot, so a model loaded by the first call is still there for the second.
class Speak : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string at once, since the pointer from getenv may not survive
    // the setenv that follows.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_home_ = old;
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
  }
  // The registry outlives the fixture while the engine in state_ does not, so the entry must be
  // dropped here. A variable that was unset before the test is unset again and not left as an
  // empty string.
  void TearDown() override {
    residency::residency_forget(residency::ResidencySlot::text_to_speech);
    if (old_home_) ::setenv("XDG_DATA_HOME", old_home_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  // Must agree with the path the engine derives from XDG_DATA_HOME; otherwise every load would end
  // in a failure to read config.json.
  fs::path folder(const std::string& id) const {
    return dir_.path() / "data" / "com.quillmoor.quillmoor" / "local-models" / "tts" / id;
  }
  // May be called again with the same id: the files are written anew, which is how the damage
  // tests get back to a sound model before each case.
  void install(const std::string& id, const TinyOptions& options = {}) { test::write_tiny_parler(folder(id), options); }
  Result<std::string> speak(SpeakRequest request) { return tts_speak_task(paths_, state_, request); }
  // Takes the engine lock for the length of the call, so it must not be used while the same thread
  // holds it. A poisoned lock and an empty slot both give nullopt.
  std::optional<std::string> loaded() {
    auto slot = state_.engine.lock();
    if (!slot.ok() || !slot.value()->has_value()) return std::nullopt;
    return (*slot.value())->model_id;
  }

  // Members are destroyed in reverse order of declaration, so the engine in state_ goes before the
  // folder with the files it was loaded from.
  qm::test::TempDir dir_{"qm-tts-speak"};
  std::optional<std::string> old_home_;
  shell::PathResolver paths_;
  LocalTtsState state_;
};

// The rate 22050 is set in the model's configuration and must come out in the header, so a fixed
// rate in the writer's caller would be noticed.
TEST_F(Speak, RepliesWithAMonoFloatWavAtTheCodecsRate) {
  install("tiny", {.sampling_rate = 22050});
  auto wav = speak(request("tiny", "say hi there"));
  ASSERT_TRUE(wav.ok()) << wav.message();
  ASSERT_GE(wav->size(), 44u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(*wav, 4), wav->size() - 8);
  EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16_at(*wav, 20), 3);  // IEEE float
  EXPECT_EQ(u16_at(*wav, 22), 1);  // one channel
  EXPECT_EQ(u32_at(*wav, 24), 22050u);
  EXPECT_EQ(u16_at(*wav, 34), 32);
  EXPECT_EQ(wav->substr(36, 4), "data");
  EXPECT_EQ(u32_at(*wav, 40), wav->size() - 44);
  // How many frames the random weights produce is not known here, but the body must be a whole
  // number of frames, each of kTinyHop samples of 4 bytes.
  EXPECT_EQ((wav->size() - 44) % (test::kTinyHop * 4), 0u);
  EXPECT_EQ(loaded(), "tiny");
  EXPECT_TRUE(tts_resident());
}

// A model that never ends runs to the limit whatever the seed, so the replies have equal length
// and can differ in nothing but their samples.
TEST_F(Speak, TheSameRequestGivesTheSameBytesAndTheSeedDefaultsToZero) {
  install("tiny", {.ending = Ending::never});
  auto first = speak(request("tiny", "say hi", 64));
  auto again = speak(request("tiny", "say hi", 64));
  auto zero = speak(request("tiny", "say hi", 64, std::nullopt, 0));
  auto other = speak(request("tiny", "say hi", 64, std::nullopt, 12345));
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, again.value());
  EXPECT_EQ(*first, zero.value());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->size(), first->size());
  EXPECT_NE(*other, *first);
}

// "say hi" has 6 characters, and 9 * 6 + 48 = 102 is raised to 128. That is why a maximum of 100
// takes effect and one of 100000 does not. The 64-step case yields 63 frames.
TEST_F(Speak, TheStepBudgetBoundsTheAudio) {
  install("tiny", {.ending = Ending::never});
  struct Case {
    std::string text;
    std::optional<uint64_t> max_steps;
    uint32_t steps;
  } cases[] = {
      {"say hi", std::nullopt, 128},
      {"say hi", uint64_t{10}, 64},
      {"say hi", uint64_t{100}, 100},
      {"say hi", uint64_t{100000}, 128},
  };
  for (const auto& c : cases) {
    auto wav = speak(request("tiny", c.text, c.max_steps));
    ASSERT_TRUE(wav.ok()) << wav.message();
    // the second codebook starts a step late, so one frame fewer than steps
    EXPECT_EQ(wav->size() - 44, size_t{c.steps - 1} * test::kTinyHop * 4) << c.steps;
  }
}

// An empty description is a choice of its own and must not be replaced by the default voice, so
// its audio has to differ.
TEST_F(Speak, AnAbsentDescriptionIsTheDefaultVoiceAndAnEmptyOneIsKept) {
  install("tiny");
  auto absent = speak(request("tiny", "say hi", 64));
  auto named = speak(request("tiny", "say hi", 64, std::string(kDefaultDescription)));
  auto empty = speak(request("tiny", "say hi", 64, ""));
  ASSERT_TRUE(absent.ok()) << absent.message();
  EXPECT_EQ(*absent, named.value());
  ASSERT_TRUE(empty.ok()) << empty.message();
  // Two replies without samples would be identical headers, so the comparison below needs at least
  // some audio.
  ASSERT_GT(absent->size(), 44u);
  EXPECT_NE(*absent, *empty);
}

TEST_F(Speak, AModelThatEndsAtOnceGivesAnEmptyWav) {
  install("quiet", {.ending = Ending::immediately});
  auto wav = speak(request("quiet", "say hi"));
  ASSERT_TRUE(wav.ok()) << wav.message();
  EXPECT_EQ(wav->size(), 44u);
}

// Covers an empty id, one a character too long, a leading dot, two dots in a row, a slash and a
// space. The id becomes a folder name, so these must be stopped before a path is built.
TEST_F(Speak, BadModelIdsAreRefusedBeforeAnythingElse) {
  const std::string longest(127, 'a');
  for (const std::string& id : {std::string(), std::string(128, 'a'), std::string(".hidden"), std::string("a..b"),
                               std::string("a/b"), std::string("a b")}) {
    EXPECT_EQ(speak(request(id, "hi")).message(), "invalid tts model id: " + id);
  }
  // With the lock poisoned, the message tells which check came first: a bad id still reports the
  // id, while a valid one of 127 characters gets as far as the lock.
  state_.engine.poison();
  EXPECT_EQ(speak(request("", "hi")).message(), "invalid tts model id: ");
  EXPECT_EQ(speak(request(longest, "hi")).message(), "tts engine poisoned");
}

// The id is 6 + 121 = 127 characters, the longest allowed, and includes a dot, a hyphen and an
// underscore. It passes the id check and fails at the first file. Only the start of the message is
// compared, as the rest comes from the system.
TEST_F(Speak, AFreshIdWithoutFilesNamesConfigJson) {
  const std::string longest = "a.b-c_" + std::string(121, 'Z');
  auto reply = speak(request(longest, "hi"));
  EXPECT_EQ(reply.message().rfind("read config.json: ", 0), 0u) << reply.message();
  EXPECT_FALSE(loaded());
  EXPECT_FALSE(tts_resident());
}

// The old engine is given up before the new one is loaded, so two models are not held at once. The
// price is that a failed load of "c" leaves neither "b" nor a registry entry behind.
TEST_F(Speak, AnotherModelReplacesTheLoadedOneAndAFailedLoadLeavesTheSlotEmpty) {
  install("a");
  install("b", {.seed = 2});
  ASSERT_TRUE(speak(request("a", "say hi", 64)).ok());
  EXPECT_EQ(loaded(), "a");
  ASSERT_TRUE(speak(request("b", "say hi", 64)).ok());
  EXPECT_EQ(loaded(), "b");
  auto missing = speak(request("c", "say hi"));
  EXPECT_EQ(missing.message().rfind("read config.json: ", 0), 0u) << missing.message();
  EXPECT_FALSE(loaded());
  EXPECT_FALSE(tts_resident());
}

// Without these two files a second load would fail, so the second success shows that the engine in
// the slot served the request.
TEST_F(Speak, TheLoadedModelIsReusedWithoutReadingItsFilesAgain) {
  install("tiny");
  ASSERT_TRUE(speak(request("tiny", "say hi", 64)).ok());
  fs::remove(folder("tiny") / "config.json");
  fs::remove(folder("tiny") / "tokenizer.json");
  EXPECT_TRUE(speak(request("tiny", "say hi", 64)).ok());
}

// The cases follow the order of loading: configuration, tokenizer, weights. Reinstalling before
// each one leaves a single bad file, so the prefix names the step that really failed.
TEST_F(Speak, EachLoadStepNamesItsFailure) {
  struct Case {
    std::string file;
    std::string content;
    std::string prefix;
  } cases[] = {
      {"config.json", "{not json", "parse config.json: "},
      {"config.json", R"({"decoder": {}, "audio_encoder": {}})", "parse config.json: missing field `text_encoder`"},
      {"tokenizer.json", "[]", "load tokenizer.json: "},
      {"model.safetensors", "garbage", "map safetensors: "},
  };
  for (const auto& c : cases) {
    install("broken");
    // The stream is a temporary and closes at the end of the statement, so the bad content is on
    // disk before the request reads it.
    std::ofstream(folder("broken") / c.file, std::ios::trunc) << c.content;
    auto reply = speak(request("broken", "say hi"));
    EXPECT_EQ(reply.message().rfind(c.prefix, 0), 0u) << reply.message();
    EXPECT_FALSE(loaded());
    EXPECT_FALSE(tts_resident());
  }
  install("broken");
  // A missing tokenizer gives the same prefix as a malformed one, whereas for the configuration
  // reading and parsing have separate prefixes.
  fs::remove(folder("broken") / "tokenizer.json");
  EXPECT_EQ(speak(request("broken", "say hi")).message().rfind("load tokenizer.json: ", 0), 0u);
  // a model whose weights do not fit its configuration
  install("broken");
  // The text encoder's width is called d_model, so the search finds the decoder's hidden_size. The
  // replaced text is 16 characters long. The weights on disk keep width 8, and the mismatch shows
  // when the networks are built.
  std::string config = test::tiny_config_json();
  config.replace(config.find("\"hidden_size\": 8"), 16, "\"hidden_size\": 12");
  std::ofstream(folder("broken") / "config.json", std::ios::trunc) << config;
  auto built = speak(request("broken", "say hi"));
  EXPECT_EQ(built.message().rfind("build parler: ", 0), 0u) << built.message();
  EXPECT_FALSE(loaded());
}

// The tiny vocabulary has ids 0 to 14, so the five added pieces get 15 to 19, while the prompt
// embedding has rows 0 to 15. "x5" becomes piece 19, which loads without trouble and fails only
// when it is looked up. The fault belongs to the request, so the engine stays and the next request
// works.
TEST_F(Speak, AFailedGenerationIsNamedAndKeepsTheEngineLoaded) {
  install("mismatch");
  // a tokenizer with more pieces than the model's prompt embedding has rows
  auto tokenizer = nlohmann::json::parse(test::tiny_tokenizer_json());
  for (const char* piece : {"▁x1", "▁x2", "▁x3", "▁x4", "▁x5"}) tokenizer["model"]["vocab"].push_back({piece, -1.0});
  std::ofstream(folder("mismatch") / "tokenizer.json", std::ios::trunc) << tokenizer.dump();
  EXPECT_EQ(speak(request("mismatch", "x5")).message(), "generate: token 19 is outside the prompt vocabulary");
  EXPECT_EQ(loaded(), "mismatch");
  EXPECT_TRUE(tts_resident());
  EXPECT_TRUE(speak(request("mismatch", "say hi", 64)).ok());
}

TEST_F(Speak, TheRegistryUnloadsAnIdleEngineButNotABusyOne) {
  install("tiny");
  ASSERT_TRUE(speak(request("tiny", "say hi", 64)).ok());
  ASSERT_TRUE(tts_resident());
  // Asks for more memory than could be free, so the registry tries to unload the other slots and
  // still has to refuse. The refusal is expected both times; what matters is whether the speech
  // engine survived the attempt.
  auto never_fits = [] {
    return residency::residency_acquire(residency::ResidencySlot::image, UINT64_MAX / 4, [] { return true; });
  };

  // busy: another thread holds the engine lock, so the unloader passes it over
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  // The engine lock is taken before held is set, so once the main thread sees the flag the slot is
  // known to be busy. The lock is released when the thread's function returns.
  std::thread holder([&] {
    auto slot = state_.engine.lock();
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return held; });
  }
  // This call has to return while the holder still waits for release. An unloader that waited for
  // the engine lock would hang the test here.
  EXPECT_FALSE(never_fits().ok());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Joining first makes sure the engine lock is free again before loaded() takes it.
  holder.join();
  EXPECT_EQ(loaded(), "tiny");
  EXPECT_TRUE(tts_resident());

  // idle: the unloader empties the slot
  EXPECT_FALSE(never_fits().ok());
  EXPECT_FALSE(loaded());
  EXPECT_FALSE(tts_resident());
  // The fixture's teardown clears the speech slot alone, so the image slot used by this test is
  // cleared here.
  residency::residency_forget(residency::ResidencySlot::image);
}

// The samples of a float WAV reply (the header is 44 bytes for the mono float files the engine writes).
std::vector<float> wav_samples(const std::string& wav) {
  // The string must hold at least the header: with a shorter one the unsigned subtraction would
  // wrap to a huge count. The caller asserts the size beforehand.
  std::vector<float> out((wav.size() - 44) / sizeof(float));
  std::memcpy(out.data(), wav.data() + 44, out.size() * sizeof(float));
  return out;
}

// One tensor from each part of the model is damaged in turn: text encoder, projection, prompt
// embedding, decoder, output head, codebook and codec convolution. The load must name that tensor,
// because a NaN let through would spread in the arithmetic and come out as bad audio with no hint
// of its source.
TEST_F(Speak, DamagedWeightsInEveryNetworkAreNamedAtLoad) {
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
    install("damaged");
    // The returned name must equal the requested one, which ties the damage to the tensor the
    // message is then checked for.
    ASSERT_EQ(qm::test::poison_tensor(folder("damaged") / "model.safetensors", c.tensor, c.value, 1), c.tensor);
    auto reply = speak(request("damaged", "say hi", 64));
    EXPECT_EQ(reply.message(), "build parler: tensor " + c.tensor + " holds values that are not finite numbers")
        << c.tensor;
    EXPECT_FALSE(loaded()) << c.tensor;
  }
}

// The over-long inputs come last, so the final check on the slot also shows that refusing them
// does not unload the engine.
TEST_F(Speak, TextsAndDescriptionsFromEmptyToAMegabyte) {
  install("tiny");
  // The phrase is 13 bytes, so the loop stops after 80660 copies, at 1048580 bytes. Both the text
  // and the description go through the same token limit and give the same message.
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
    auto reply = speak(request("tiny", c.text, 64, c.description));
    if (!c.error.empty()) {
      ASSERT_FALSE(reply.ok()) << c.name;
      EXPECT_EQ(reply.message().rfind(c.error, 0), 0u) << c.name << ": " << reply.message();
      EXPECT_NE(reply.message().find(" tokens long, more than the 2048 the engine takes"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.message();
    ASSERT_GE(reply->size(), 44u) << c.name;
    // Infinity or NaN would still make a file of the right size, so the samples are looked at one
    // by one.
    for (float v : wav_samples(*reply)) ASSERT_TRUE(std::isfinite(v)) << c.name;
  }
  EXPECT_TRUE(loaded());
}

// The seed is the largest 64-bit number, which a reader going through a double would round. A null
// description reads the same as an absent one, while a missing text is an error.
TEST(SpeakRequestRecord, ReadsItsMembers) {
  auto full = rec::read_text<SpeakRequest>(
      R"({"model":"m","text":"t","description":"d","maxSteps":5,"seed":18446744073709551615})");
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(*full, (SpeakRequest{"m", "t", "d", 5, UINT64_MAX}));
  auto bare = rec::read_text<SpeakRequest>(R"({"model":"m","text":"t","description":null})");
  ASSERT_TRUE(bare.ok()) << bare.message();
  EXPECT_EQ(*bare, (SpeakRequest{"m", "t", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(rec::read_text<SpeakRequest>(R"({"model":"m"})").ok());
  using rec_test::expect_read;
  using rec_test::expect_read_error;
  // The expected type in the message differs between the two members, so they are checked apart.
  expect_read_error<SpeakRequest>(R"({"model":"m","text":"t","maxSteps":-1})",
                                  "invalid value: integer `-1`, expected usize");
  expect_read_error<SpeakRequest>(R"({"model":"m","text":"t","seed":-1})",
                                  "invalid value: integer `-1`, expected u64");

  // The array form holds all five positions; the optional ones may be null but not left off.
  expect_read(R"(["m","t",null,null,null])", SpeakRequest{"m", "t", std::nullopt, std::nullopt, std::nullopt});
  expect_read(R"(["m","t","d",5,9])", SpeakRequest{"m", "t", "d", 5, 9});
  // Four values leave out just the optional seed and are still refused: in an array, position is
  // all that tells the members apart.
  for (const auto& [json, message] : std::vector<std::pair<std::string, std::string>>{
           {R"(["m","t","d",5])", "invalid length 4, expected struct SpeakRequest with 5 elements"},
           {R"(["m","t"])", "invalid length 2, expected struct SpeakRequest with 5 elements"},
       }) {
    expect_read_error<SpeakRequest>(json, message);
  }
}

}  // namespace
}  // namespace qm::local_tts
