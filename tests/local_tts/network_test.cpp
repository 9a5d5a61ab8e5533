// The speech network on a tiny random model: building it from named weights, generation over the
// delayed codebooks, and the codec's chunked decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "local_tts/parler.h"
#include "local_tts/tiny_parler.h"
#include "safetensors/safetensors.h"
#include "support/temp_dir.h"
#include "support/torch_reference.h"

namespace qm::local_tts {
namespace {

using test::Ending;
using test::TinyOptions;

// Writes tiny weight files into a temporary directory, builds a network from each with a matching
// config, and drives it at three levels: generate for a whole run, start then feed for single
// decoding steps, and the codec for turning codes into samples. Most checks need no stored
// answers, because they compare two routes to one result, such as stepwise against one pass or
// chunked against whole. The last three tests in the file do not use the fixture: they compare
// decoder, codec and text encoder with PyTorch scripts through files. A session's position carries
// over between feeds, so the order of feed calls matters throughout.
class TinyNetwork : public ::testing::Test {
 protected:
  // The same options shape both the weights and the config, so the two agree. Failures come back
  // as errors rather than ending the test, and the caller checks them.
  Result<std::unique_ptr<ParlerNetwork>> build(const TinyOptions& options = {}) {
    // The counter gives each build its own file, so a test that holds two networks at once does
    // not overwrite the first one's weights.
    const auto file = dir_.path() / ("model-" + std::to_string(counter_++) + ".safetensors");
    test::write_tiny_weights(file, options);
    auto config = parse_parler_config(test::tiny_config_json(options));
    if (!config) return config.error();
    QM_TRY(auto weights, nn::Weights::open(file));
    return ParlerNetwork::build(*config, std::move(weights));
  }
  // Builds from an edited tensor list against the default config. The list should come from
  // tiny_tensors, which uses the default options too, so that the edit is the only mismatch.
  Result<std::unique_ptr<ParlerNetwork>> build_from(std::vector<safetensors::Named> tensors) {
    const auto file = dir_.path() / ("edited-" + std::to_string(counter_++) + ".safetensors");
    // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions that return
    // void.
    EXPECT_TRUE(safetensors::write(file, tensors).ok());
    QM_TRY(auto weights, nn::Weights::open(file));
    return ParlerNetwork::build(parse_parler_config(test::tiny_config_json()).value(), std::move(weights));
  }
  // Each call rewrites the source file and reads it afresh, so edits made to one returned list do
  // not carry into the next.
  std::vector<safetensors::Named> tiny_tensors() {
    const auto file = dir_.path() / "source.safetensors";
    test::write_tiny_weights(file);
    auto opened = safetensors::File::open(file);
    std::vector<safetensors::Named> out;
    for (const auto& [name, t] : opened->tensors()) out.push_back({name, t.shape, safetensors::to_f32(t).value()});
    return out;
  }

  qm::test::TempDir dir_{"qm-tts-net"};
  // Shared by build and build_from; it only keeps file names apart.
  int counter_ = 0;
};

// Three tokens, which the position counts below rely on: this prompt plus four audio frames ends
// at position 7. The ids stay under 16, the size of the prompt vocabulary.
const std::vector<int32_t> kPrompt = {5, 6, 1};
const std::vector<int32_t> kDescription = {4, 12, 13, 1};

TEST_F(TinyNetwork, GenerationIsDeterministicForASeedAndGivesDecodableCodes) {
  auto net = build();
  ASSERT_TRUE(net.ok()) << net.message();
  // Two samplers with the same seed, one per run, so the second run starts from the same sampler
  // state as the first.
  TopPSampler a(5), b(5);
  auto first = (*net)->generate(kPrompt, kDescription, a, 40);
  auto second = (*net)->generate(kPrompt, kDescription, b, 40);
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(first->values, second->values);
  EXPECT_EQ(first->codebooks, test::kTinyCodebooks);
  // At most 39 frames from 40 steps, because one step goes to the delay of the second codebook.
  // Ending earlier is allowed here.
  EXPECT_LE(first->frames, 39u);
  // The decoder scores 10 ids per codebook but the codec takes only codes 0 to 7, so ids 8 and 9
  // must never reach the result.
  for (uint32_t v : first->values) EXPECT_LT(v, test::kTinyCodebookSize);
  EXPECT_EQ(first->values.size(), size_t{first->frames} * first->codebooks);
}

// With an ending that never comes, the frame count is fixed by the limit alone: 64 steps give 63
// frames and 10 give 9. The sampler can be reused because only counts are checked, not values.
TEST_F(TinyNetwork, RunsToTheStepLimitWhenNoCodebookEnds) {
  auto net = build({.ending = Ending::never});
  ASSERT_TRUE(net.ok()) << net.message();
  TopPSampler sampler(0);
  auto codes = (*net)->generate(kPrompt, kDescription, sampler, 64);
  ASSERT_TRUE(codes.ok()) << codes.message();
  // the second codebook starts one step late
  EXPECT_EQ(codes->frames, 63u);
  // an empty prompt works too
  auto empty_prompt = (*net)->generate({}, kDescription, sampler, 10);
  ASSERT_TRUE(empty_prompt.ok()) << empty_prompt.message();
  EXPECT_EQ(empty_prompt->frames, 9u);
}

// Zero frames is a success, not an error, and the codec must accept the empty codes and return
// empty audio.
TEST_F(TinyNetwork, EndingAtOnceGivesNoFrames) {
  auto net = build({.ending = Ending::immediately});
  ASSERT_TRUE(net.ok()) << net.message();
  TopPSampler sampler(0);
  auto codes = (*net)->generate(kPrompt, kDescription, sampler, 64);
  ASSERT_TRUE(codes.ok()) << codes.message();
  EXPECT_EQ(codes->frames, 0u);
  auto audio = (*net)->codec().decode(*codes);
  ASSERT_TRUE(audio.ok());
  EXPECT_TRUE(audio->empty());
}

TEST_F(TinyNetwork, RefusesTokensOutsideTheVocabularies) {
  auto net = build();
  ASSERT_TRUE(net.ok()) << net.message();
  TopPSampler sampler(0);
  // 16 is the first id past the prompt vocabulary, whose valid ids are 0 to 15. The description
  // has its own vocabulary and its own message, and unlike the prompt it may not be empty.
  EXPECT_EQ((*net)->generate(std::vector<int32_t>{16}, kDescription, sampler, 10).message(),
            "token 16 is outside the prompt vocabulary");
  EXPECT_EQ((*net)->generate(kPrompt, std::vector<int32_t>{99}, sampler, 10).message(),
            "token 99 is outside the vocabulary");
  EXPECT_EQ((*net)->generate(kPrompt, {}, sampler, 10).message(), "the description gives no tokens");
}

// Three sessions reach the same seven positions by different routes: frame by frame, in one feed,
// and with the prompt split in two before the frames. Their logits at the last position must
// agree.
TEST_F(TinyNetwork, StepByStepDecodingMatchesOnePassOverTheSameTokens) {
  auto net = build();
  ASSERT_TRUE(net.ok()) << net.message();
  const std::vector<uint32_t> frames = {9, 9, 3, 9, 5, 1, 8, 2};  // four frames of two codebooks
  // One flag per codebook, choosing which ones get logits back.
  const std::vector<bool> both = {true, true};
  auto stepwise = (*net)->start(kDescription, 16);
  auto whole = (*net)->start(kDescription, 16);
  ASSERT_TRUE(stepwise.ok() && whole.ok());
  std::vector<std::vector<float>> last;
  for (size_t f = 0; f < 4; ++f) {
    // The prompt goes in with the first frame only. Each step takes two values, one per codebook,
    // so f = 2 feeds the pair 5, 1.
    auto logits = (*net)->feed(**stepwise, f == 0 ? std::span<const int32_t>(kPrompt) : std::span<const int32_t>(),
                               std::span<const uint32_t>(frames).subspan(2 * f, 2), both);
    ASSERT_TRUE(logits.ok()) << logits.message();
    // Overwritten each step, so what remains is the logits after the fourth frame, the ones the
    // single pass returns.
    last = *logits;
  }
  auto once = (*net)->feed(**whole, kPrompt, frames, both);
  ASSERT_TRUE(once.ok()) << once.message();
  // the prompt in two pieces, then every frame at once
  auto pieces = (*net)->start(kDescription, 16);
  ASSERT_TRUE(pieces.ok());
  const std::vector<bool> none = {false, false};
  // Prompt-only feeds with no logits requested still advance the session, so the frames that
  // follow land at the same positions as in the other two.
  ASSERT_TRUE((*net)->feed(**pieces, std::span<const int32_t>(kPrompt).first(2), {}, none).ok());
  ASSERT_TRUE((*net)->feed(**pieces, std::span<const int32_t>(kPrompt).subspan(2), {}, none).ok());
  auto after_pieces = (*net)->feed(**pieces, {}, frames, both);
  ASSERT_TRUE(after_pieces.ok()) << after_pieces.message();
  for (size_t k = 0; k < 2; ++k) {
    ASSERT_EQ(last[k].size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
      // A small tolerance rather than equality, since grouping the steps differently can change
      // floating-point rounding.
      EXPECT_NEAR(last[k][i], (*once)[k][i], 1e-4) << k << " " << i;
      EXPECT_NEAR((*after_pieces)[k][i], (*once)[k][i], 1e-4) << k << " " << i;
    }
  }
  EXPECT_EQ((*net)->feed(**pieces, {}, {}, both).message(), "nothing to decode");
  // Three prompt tokens plus four frames.
  EXPECT_EQ((*stepwise)->pos, 7);
  // the prompt only opens a sequence, and the cache has its limit
  EXPECT_EQ((*net)->feed(**whole, kPrompt, std::span<const uint32_t>(frames).first(2), both).message(),
            "the prompt comes before every audio token");
  // The session was started for 16 positions and holds 7, so nine more frames fill it exactly and
  // the next is refused. The count works only if the refused prompt above left the position
  // unchanged.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE((*net)->feed(**whole, {}, std::span<const uint32_t>(frames).first(2), both).ok());
  EXPECT_EQ((*net)->feed(**whole, {}, std::span<const uint32_t>(frames).first(2), both).message(),
            "the decoding steps outgrew their cache");
}

// Puts 303 positions, 3 of prompt and 300 of frames, through one session a frame at a time and
// through another in a single feed. A value lost or moved along the way would show up as a
// difference in the final logits.
TEST_F(TinyNetwork, TheCacheGrowsWithoutLosingWhatItHolds) {
  auto net = build();
  ASSERT_TRUE(net.ok()) << net.message();
  std::vector<uint32_t> frames;
  for (uint32_t i = 0; i < 2 * 300; ++i) frames.push_back((i * 7 + i / 3) % 10);
  const std::vector<bool> first_only = {true, false};
  auto stepwise = (*net)->start(kDescription, 1000);
  auto whole = (*net)->start(kDescription, 1000);
  ASSERT_TRUE(stepwise.ok() && whole.ok());
  // Declared outside the loop so the final step's logits outlive it; the placeholder error is
  // replaced by the first feed.
  Result<std::vector<std::vector<float>>> last = fail("not fed");
  for (size_t f = 0; f < 300; ++f) {
    last = (*net)->feed(**stepwise, f == 0 ? std::span<const int32_t>(kPrompt) : std::span<const int32_t>(),
                        std::span<const uint32_t>(frames).subspan(2 * f, 2), first_only);
    ASSERT_TRUE(last.ok()) << last.message();
  }
  auto once = (*net)->feed(**whole, kPrompt, frames, first_only);
  ASSERT_TRUE(once.ok()) << once.message();
  // A codebook whose flag is off keeps its place in the result but has an empty list, so indexes
  // still match codebooks.
  EXPECT_TRUE((*last)[1].empty());
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR((*last)[0][i], (*once)[0][i], 1e-4) << i;
}

TEST_F(TinyNetwork, CodecChunksDecodeAsOnePass) {
  auto net = build();
  ASSERT_TRUE(net.ok()) << net.message();
  const DacDecoder& codec = (*net)->codec();
  EXPECT_EQ(codec.hop(), test::kTinyHop);
  AudioCodes codes;
  codes.codebooks = test::kTinyCodebooks;
  codes.frames = 90;
  // A fixed pattern that stays within codes 0 to 7; for example i = 7 gives (35 + 1) % 8 = 4.
  for (uint32_t i = 0; i < codes.codebooks * codes.frames; ++i) codes.values.push_back((i * 5 + i / 7) % 8);
  // A chunk of 1000 is larger than the 90 frames, so this decodes in one piece and serves as the
  // reference.
  auto whole = codec.decode(codes, 1000);
  ASSERT_TRUE(whole.ok()) << whole.message();
  ASSERT_EQ(whole->size(), size_t{90} * test::kTinyHop);
  // One frame is the smallest chunk, while 7 and 32 do not divide 90 and leave short last chunks
  // of 6 and 26 frames. Chunk borders must not be audible in the samples.
  for (uint32_t chunk : {1u, 7u, 32u}) {
    auto chunked = codec.decode(codes, chunk);
    ASSERT_TRUE(chunked.ok()) << chunked.message();
    ASSERT_EQ(chunked->size(), whole->size());
    double worst = 0;
    for (size_t i = 0; i < whole->size(); ++i) worst = std::max(worst, double(std::abs((*whole)[i] - (*chunked)[i])));
    EXPECT_LT(worst, 1e-5) << "chunk " << chunk;
  }
  float peak = 0;
  for (float s : *whole) peak = std::max(peak, std::abs(s));
  // Without this, silent output would pass the chunk comparison, since zeros equal zeros.
  EXPECT_GT(peak, 0.0f);
  EXPECT_LE(peak, 1.0f);  // the codec ends in tanh
  // 8 is the first code past a codebook of eight entries.
  codes.values[3] = 8;
  EXPECT_EQ(codec.decode(codes).message(), "code 8 is outside the codebook");
}

// The seed is the same and only the stored layout differs, so the samples are compared exactly,
// with no tolerance.
TEST_F(TinyNetwork, BothWeightNormLayoutsGiveTheSameSound) {
  auto g_v = build({.seed = 9, .weight_g_v = true});
  auto param = build({.seed = 9, .weight_g_v = false});
  ASSERT_TRUE(g_v.ok()) << g_v.message();
  ASSERT_TRUE(param.ok()) << param.message();
  AudioCodes codes{2, 4, {0, 1, 2, 3, 4, 5, 6, 7}};
  EXPECT_EQ((*g_v)->codec().decode(codes).value(), (*param)->codec().decode(codes).value());
}

// Each case starts from a fresh tensor list, so the message can only come from the one edit made
// to it.
TEST_F(TinyNetwork, MissingOrMisshapenWeightsAreNamed) {
  auto tensors = tiny_tensors();
  std::erase_if(tensors, [](const auto& t) { return t.name == "decoder.lm_heads.1.weight"; });
  EXPECT_EQ(build_from(tensors).message(), "missing tensor decoder.lm_heads.1.weight");

  tensors = tiny_tensors();
  for (auto& t : tensors)
    if (t.name == "embed_prompts.weight") {
      // Swapping the dimensions keeps 128 elements, so the data still fits the shape and the file
      // can be written; the mismatch is left for the network build to find.
      t.shape = {8, 16};
    }
  EXPECT_EQ(build_from(tensors).message(), "tensor embed_prompts.weight has shape [8, 16], expected [16, 8]");

  tensors = tiny_tensors();
  // Matches on the name's start, so the whole module goes, whichever weight-norm layout it was
  // stored in.
  std::erase_if(tensors, [](const auto& t) { return t.name.find("audio_encoder.model.decoder.model.4.") == 0; });
  EXPECT_EQ(build_from(tensors).message(),
            "missing tensor audio_encoder.model.decoder.model.4.parametrizations.weight.original1");
}

}  // namespace
}  // namespace qm::local_tts

namespace qm::local_tts {
namespace {

// The audio-token decoder over the prompt and four frames, with the description's encoding, against
// the Parler decoder written in PyTorch from its published description (torch_parler.py): every
// codebook's logits at the last position within 1e-4 relative.
TEST(ParlerDecoder, AgreesWithThePyTorchReference) {
  if (!qm::test::torch_python()) GTEST_SKIP() << qm::test::kNoTorch;
  qm::test::TempDir dir{"qm-tts-parler-torch"};
  const auto file = dir / "model.safetensors";
  test::write_tiny_weights(file);
  const std::string config_text = test::tiny_config_json();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script reads it.
  std::ofstream(dir / "config.json") << config_text;
  auto weights = nn::Weights::open(file);
  ASSERT_TRUE(weights.ok()) << weights.message();
  auto net = ParlerNetwork::build(parse_parler_config(config_text).value(), std::move(weights).value());
  ASSERT_TRUE(net.ok()) << net.message();
  const std::vector<int32_t> description = {4, 12, 13, 2, 9, 1};
  const std::vector<int32_t> prompt = {5, 6, 3, 1};
  const std::vector<uint32_t> frames = {9, 9, 3, 9, 5, 1, 8, 2};
  auto session = (*net)->start(description, 16);
  ASSERT_TRUE(session.ok()) << session.message();
  auto got = (*net)->feed(**session, prompt, frames, {true, true});
  ASSERT_TRUE(got.ok()) << got.message();
  // Joins values with commas for the script's arguments, so the prompt becomes 5,6,3,1.
  const auto list = [](const auto& values) {
    std::string out;
    for (auto v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
  };
  ASSERT_TRUE(qm::test::run_torch_script("local_tts/torch_parler.py",
                                         {file.string(), (dir / "config.json").string(), list(description), list(prompt),
                                          list(frames), (dir / "out.f32").string()},
                                         dir / "log.txt"))
      << qm::test::read_log(dir / "log.txt");
  const auto want = qm::test::read_floats(dir / "out.f32");
  // The script's output is one flat run, codebook 0 first and then codebook 1. Checking the size
  // first keeps the indexing below in range: with 10 logits each, k = 1 and i = 3 reads element
  // 13.
  ASSERT_EQ(want.size(), 2 * (*got)[0].size());
  for (size_t k = 0; k < 2; ++k)
    for (size_t i = 0; i < (*got)[k].size(); ++i) {
      const float w = want[k * (*got)[k].size() + i];
      // Adding 1 keeps the tolerance usable near zero: it is 1e-4 for a reference of 0 and 1e-3
      // for one of 9.
      ASSERT_NEAR((*got)[k][i], w, 1e-4 * (1.0 + std::abs(w))) << k << " " << i;
    }
}

// The codec's decoder (in chunks) against DAC written in PyTorch from its published description
// (torch_dac.py), on even strides as the published codecs have: every sample within 1e-4.
TEST(DacDecoder, AgreesWithThePyTorchReference) {
  if (!qm::test::torch_python()) GTEST_SKIP() << qm::test::kNoTorch;
  qm::test::TempDir dir{"qm-tts-dac-torch"};
  const auto file = dir / "model.safetensors";
  test::TinyOptions options;
  // Changed before both the weights and the config are made, so they agree on the upsampling; the
  // result is 8 samples per frame.
  options.strides[1] = 4;
  options.weight_g_v = false;
  test::write_tiny_weights(file, options);
  auto weights = nn::Weights::open(file);
  ASSERT_TRUE(weights.ok()) << weights.message();
  auto net = ParlerNetwork::build(parse_parler_config(test::tiny_config_json(options)).value(), std::move(weights).value());
  ASSERT_TRUE(net.ok()) << net.message();
  AudioCodes codes;
  codes.codebooks = 2;
  codes.frames = 40;
  std::string list;
  for (uint32_t i = 0; i < codes.codebooks * codes.frames; ++i) {
    codes.values.push_back((i * 5 + i / 7) % test::kTinyCodebookSize);
    list += (list.empty() ? "" : ",") + std::to_string(codes.values.back());
  }
  // Chunks of 16 split the 40 frames into 16, 16 and 8, so the reference also covers chunk borders
  // and a short last chunk.
  auto got = (*net)->codec().decode(codes, 16);
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_TRUE(qm::test::run_torch_script("local_tts/torch_dac.py",
                                         {file.string(), "audio_encoder.model.", "2", list, (dir / "out.f32").string()},
                                         dir / "log.txt"))
      << qm::test::read_log(dir / "log.txt");
  const auto want = qm::test::read_floats(dir / "out.f32");
  ASSERT_EQ(got->size(), want.size());
  // Pins the absolute length, 320 samples, as matching sizes alone would also hold for two empty
  // outputs.
  ASSERT_EQ(want.size(), 40u * 8);
  // An absolute tolerance is enough here because tanh keeps samples between -1 and 1.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*got)[i], want[i], 1e-4) << i;
}

// The description encoder against T5 written in PyTorch from its published description
// (tests/local_tts/torch_t5.py; the gated feed-forward with the tanh GELU): within 1e-4 relative.
TEST(T5Encoder, AgreesWithThePyTorchReference) {
  if (!qm::test::torch_python()) GTEST_SKIP() << qm::test::kNoTorch;
  qm::test::TempDir dir{"qm-tts-t5-torch"};
  const auto file = dir / "model.safetensors";
  test::write_tiny_weights(file);
  const std::string config_text = test::tiny_config_json();
  auto config = parse_parler_config(config_text);
  ASSERT_TRUE(config.ok()) << config.message();
  // The script gets only the text encoder's section of the config, while the weights file it reads
  // is the full one.
  std::ofstream(dir / "t5.json") << nlohmann::json::parse(config_text).at("text_encoder").dump();
  auto weights = nn::Weights::open(file);
  ASSERT_TRUE(weights.ok()) << weights.message();
  // Builds the encoder by itself from the full weights; the prefix selects its tensors, and the
  // script is given the same one.
  auto t5 = T5Encoder::build(config->text_encoder, **weights, "text_encoder.");
  ASSERT_TRUE(t5.ok()) << t5.message();
  // Includes id 0, the highest id 15 and a repeated 9, whose two places differ only by position.
  const std::vector<int32_t> ids = {4, 12, 13, 2, 9, 9, 15, 0, 3, 7, 11, 5, 8, 1};
  auto got = t5->encode(ids);
  ASSERT_TRUE(got.ok()) << got.message();
  std::string list;
  for (int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  ASSERT_TRUE(qm::test::run_torch_script(
      "local_tts/torch_t5.py", {file.string(), (dir / "t5.json").string(), "text_encoder.", list, (dir / "out.f32").string()},
      dir / "log.txt"))
      << qm::test::read_log(dir / "log.txt");
  const auto want = qm::test::read_floats(dir / "out.f32");
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*got)[i], want[i], 1e-4 * (1.0 + std::abs(want[i]))) << i;
}

}  // namespace
}  // namespace qm::local_tts
