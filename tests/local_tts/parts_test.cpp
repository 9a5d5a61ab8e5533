// The pieces of speech synthesis whose results can be worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "ggml.h"
#include "local_tts/config.h"
#include "local_tts/dac.h"
#include "ggml_kit/ggml_kit.h"
#include "local_tts/parler.h"
#include "local_tts/sampling.h"
#include "local_tts/speak.h"
#include "local_tts/t5.h"
#include "local_tts/wav.h"

namespace qm::local_tts {
namespace {

// Appends the whole piece n times, so a multi-byte character stays whole: repeat("é", 100) is 100
// characters in 200 bytes, which the budget cases below depend on. An n of zero gives an empty
// string.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The budget is 9 steps a character plus 48, held between 128 and 6000. With 661 characters that
// is 9 * 661 + 48 = 5997, still under the ceiling; one more gives 6006, cut to 6000. A request's
// own maximum is first raised to at least 64 and then the smaller of the two numbers wins, so 10
// becomes 64, while 200 with an empty text leaves the 128 of the text.
TEST(StepBudget, FollowsTheCharacterCountWithinItsLimits) {
  struct Case {
    std::string text;
    std::optional<uint64_t> max_steps;
    uint32_t steps;
  } cases[] = {
      {"", std::nullopt, 128},
      {repeat("a", 8), std::nullopt, 128},  // 9 * 8 + 48 = 120, raised to the minimum
      {repeat("a", 10), std::nullopt, 138},
      {repeat("a", 661), std::nullopt, 5997},
      {repeat("a", 662), std::nullopt, 6000},
      {repeat("a", 5000), std::nullopt, 6000},
      // characters, not bytes
      {repeat("é", 100), std::nullopt, 948},
      {repeat("語", 100), std::nullopt, 948},
      {repeat("🎬", 100), std::nullopt, 948},
      // a request can lower the limit (never under 64) but not raise it
      {"", uint64_t{10}, 64},
      {repeat("a", 661), uint64_t{10}, 64},
      {repeat("a", 661), uint64_t{200}, 200},
      {"", uint64_t{200}, 128},
      {repeat("a", 10), uint64_t{100000}, 138},
      {repeat("a", 700), uint64_t{100000}, 6000},
      {repeat("a", 700), uint64_t{0}, 64},
  };
  // A failure prints the byte count instead of the text, since some of the texts run to thousands
  // of characters.
  for (const auto& c : cases)
    EXPECT_EQ(tts_step_budget(c.text, c.max_steps), c.steps)
        << c.text.size() << " bytes, max " << (c.max_steps ? std::to_string(*c.max_steps) : "none");
}

// Compares the whole file byte for byte. The two samples have exact float forms, so nothing
// depends on rounding. The size after RIFF is 0x2c = 44: the 36 header bytes that follow that
// field plus 8 bytes of samples. The bytes 03 00 01 00 are format 3, IEEE float, and one channel.
TEST(Wav, HeaderDescribesMonoFloatSamples) {
  const float samples[] = {0.5f, -1.0f};
  auto wav = write_wav_f32(samples, 16000);
  ASSERT_TRUE(wav.ok()) << wav.message();
  // Pieces with zero bytes are built with an explicit length, because a string made from a bare
  // literal would stop at the first zero.
  const std::string expected = std::string("RIFF") + std::string("\x2c\x00\x00\x00", 4) + "WAVE" + "fmt " +
                               std::string("\x10\x00\x00\x00", 4) + std::string("\x03\x00\x01\x00", 4) +
                               std::string("\x80\x3e\x00\x00", 4) +  // 16000
                               std::string("\x00\xfa\x00\x00", 4) +  // 64000 bytes a second
                               std::string("\x04\x00\x20\x00", 4) + "data" + std::string("\x08\x00\x00\x00", 4) +
                               std::string("\x00\x00\x00\x3f", 4) +  // 0.5
                               std::string("\x00\x00\x80\xbf", 4);   // -1.0
  EXPECT_EQ(*wav, expected);
}

// No samples is a valid input and gives the 44 header bytes alone, with the data size at offset 40
// equal to zero. A zero rate or a zero channel count, the third argument, is an error even when
// there is nothing to write.
TEST(Wav, EmptyAudioIsAValidFileAndBadHeadersAreRefused) {
  auto empty = write_wav_f32({}, 44100);
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 44u);
  EXPECT_EQ(empty->substr(40), std::string(4, '\0'));
  EXPECT_EQ(write_wav_f32({}, 0).message(), "wav writer: the sample rate must not be zero");
  EXPECT_EQ(write_wav_f32({}, 16000, 0).message(), "wav writer: a WAV file needs at least one channel");
}

// Turns wanted probabilities into logits by undoing a softmax at kTemperature: dividing
// kTemperature * log(p) by the temperature leaves log(p), and the softmax gives p back when the
// inputs sum to one. A probability of zero becomes minus infinity.
std::vector<float> logits_of(const std::vector<double>& probabilities) {
  std::vector<float> out;
  for (double p : probabilities) out.push_back(p > 0 ? static_cast<float>(kTemperature * std::log(p)) : -INFINITY);
  return out;
}

// The three tokens left share 0.95 of the mass, so 3000 draws should give about 1579 of token 1,
// 947 of token 3 and 474 of token 0. The bounds checked are well below those counts, and the fixed
// seed makes the outcome repeatable.
TEST(TopPSampler, KeepsTheNucleusOnly) {
  // Sorted 0.5, 0.3, 0.15, 0.05: the sum reaches 0.9 after the third, so the fourth is never drawn.
  const auto logits = logits_of({0.15, 0.5, 0.05, 0.3});
  TopPSampler sampler(7);
  std::map<uint32_t, int> seen;
  for (int i = 0; i < 3000; ++i) {
    auto t = sampler.sample(logits);
    ASSERT_TRUE(t.ok()) << t.message();
    ++seen[*t];
  }
  EXPECT_EQ(seen.count(2), 0u);
  EXPECT_GT(seen[0], 300);
  EXPECT_GT(seen[1], 1200);
  EXPECT_GT(seen[3], 700);
  // One token with 0.9 or more of the mass is the only choice.
  const auto sharp = logits_of({0.02, 0.93, 0.05});
  // A failed draw turns into 99, which is not a token here, so an error cannot pass for the right
  // answer.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(sampler.sample(sharp).value_or(99), 1u);
  // A token whose logit is minus infinity is never drawn.
  TopPSampler wide(3, 1.0f);
  // A limit of 1.0 trims nothing from the nucleus, which leaves the minus infinity as the one
  // reason for token 1 to stay out. The fallback value below is token 1 itself, so a failed draw
  // also fails the check.
  const std::vector<float> masked = {0.0f, -INFINITY, 0.0f};
  for (int i = 0; i < 200; ++i) EXPECT_NE(wide.sample(masked).value_or(1), 1u);
}

// Four equal tokens reach 0.9 only with the fourth, so the nucleus keeps them all and every draw
// has four outcomes. Over 64 draws two unrelated sequences would agree by chance once in 4^64, so
// the comparison between seeds 42 and 43 is a real one.
TEST(TopPSampler, SameSeedSameDrawsAndNoValidLogitsFails) {
  const auto logits = logits_of({0.25, 0.25, 0.25, 0.25});
  TopPSampler a(42), b(42), c(43);
  std::vector<uint32_t> da, db, dc;
  for (int i = 0; i < 64; ++i) {
    da.push_back(a.sample(logits).value());
    db.push_back(b.sample(logits).value());
    dc.push_back(c.sample(logits).value());
  }
  EXPECT_EQ(da, db);
  EXPECT_NE(da, dc);
  // With every logit at minus infinity there is no mass to divide by, and an empty list has no
  // token to return. Both must come back as errors and not as some default token.
  const std::vector<float> none = {-INFINITY, -INFINITY};
  EXPECT_FALSE(a.sample(none).ok());
  EXPECT_FALSE(a.sample({}).ok());
}

// Two token values set apart from the codes. The scripted steps below avoid drawing 8 by accident,
// since the generation loop would take it for the end of a codebook.
constexpr uint32_t kEnd = 8;
constexpr uint32_t kStart = 9;

// Five steps and three codebooks give 5 - 3 + 1 = 3 frames. Codebook 1 returns s + 1 and is first
// used at step 1, so its frames are 2, 3, 4. The values are stored codebook after codebook, not
// frame after frame.
TEST(DelayPattern, CodebookKStartsAtStepKAndFramesLineUp) {
  std::vector<std::vector<uint32_t>> inputs;
  std::vector<std::vector<bool>> sampling;
  // The step callback returns a token for every codebook whether it was wanted or not. The loop
  // has to drop the unwanted ones: codebook 2's answers at steps 0 and 1 appear neither in the
  // inputs nor in the frames.
  auto codes = run_delayed_generation(3, kStart, kEnd, 5,
                                      [&](uint32_t s, std::span<const uint32_t> in, const std::vector<bool>& wanted,
                                          const std::vector<bool>&) -> Result<std::vector<uint32_t>> {
                                        inputs.emplace_back(in.begin(), in.end());
                                        sampling.push_back(wanted);
                                        return std::vector<uint32_t>{s, s + 1, s + 2};
                                      });
  ASSERT_TRUE(codes.ok()) << codes.message();
  EXPECT_EQ(codes->codebooks, 3u);
  EXPECT_EQ(codes->frames, 3u);
  // frame f of codebook k is the token codebook k drew at step f + k
  EXPECT_EQ(codes->values, (std::vector<uint32_t>{0, 1, 2, 2, 3, 4, 4, 5, 6}));
  EXPECT_EQ(sampling[0], (std::vector<bool>{true, false, false}));
  EXPECT_EQ(sampling[1], (std::vector<bool>{true, true, false}));
  EXPECT_EQ(sampling[2], (std::vector<bool>{true, true, true}));
  EXPECT_EQ(inputs[0], (std::vector<uint32_t>{kStart, kStart, kStart}));
  // The input of step 2 is what step 1 drew: 1 for codebook 0 and 2 for codebook 1. Codebook 2 has
  // not begun, so it is still fed the start token.
  EXPECT_EQ(inputs[2], (std::vector<uint32_t>{1, 2, kStart}));
  EXPECT_EQ(inputs.size(), 5u);
}

// Each codebook ends one step after the one below it, which matches the delay, so all three hold
// two codes before their end. The loop leaves after step 4 although the limit is 10.
TEST(DelayPattern, EndedCodebooksStopSamplingAndAllEndedStops) {
  std::vector<std::vector<bool>> sampling;
  auto codes = run_delayed_generation(3, kStart, kEnd, 10,
                                      [&](uint32_t s, std::span<const uint32_t>, const std::vector<bool>& wanted,
                                          const std::vector<bool>&) -> Result<std::vector<uint32_t>> {
                                        sampling.push_back(wanted);
                                        std::vector<uint32_t> next(3);
                                        // Codebook k draws the end from step 2 + k on. Before that
                                        // it returns s + k, so codebook 2 contributes 4 at step 2
                                        // and 5 at step 3.
                                        for (uint32_t k = 0; k < 3; ++k) next[k] = s >= 2 + k ? kEnd : s + k;
                                        return next;
                                      });
  ASSERT_TRUE(codes.ok()) << codes.message();
  EXPECT_EQ(codes->frames, 2u);
  EXPECT_EQ(codes->values, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(sampling.size(), 5u);  // the fifth step ends the last codebook
  EXPECT_EQ(sampling[3], (std::vector<bool>{false, true, true}));
  EXPECT_EQ(sampling[4], (std::vector<bool>{false, false, true}));
}

// An end from codebook 0 at step 0 is a success with zero frames, not an error. A failing step, by
// contrast, ends the run with its own message unchanged, and the codes drawn before it are not
// returned.
TEST(DelayPattern, EndingAtOnceGivesNoFramesAndAFailedStepIsPassedOn) {
  auto none = run_delayed_generation(2, kStart, kEnd, 10,
                                     [](uint32_t, std::span<const uint32_t>, const std::vector<bool>&, const std::vector<bool>&)
                                         -> Result<std::vector<uint32_t>> { return std::vector<uint32_t>{kEnd, kEnd}; });
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->frames, 0u);
  EXPECT_TRUE(none->values.empty());
  auto failed = run_delayed_generation(
      2, kStart, kEnd, 10,
      [](uint32_t s, std::span<const uint32_t>, const std::vector<bool>&,
         const std::vector<bool>&) -> Result<std::vector<uint32_t>> {
        if (s == 3) return fail("out of luck");
        return std::vector<uint32_t>{1, 1};
      });
  EXPECT_EQ(failed.message(), "out of luck");
}

// The published loop's end: codebook 0's end closes the speech; the delayed codebooks run K - 1 more
// steps so the last frame keeps all its codes, each may end only after the one below it, and nothing
// drawn after the end becomes a frame.
TEST(DelayPattern, TheFirstCodebooksEndClosesTheSpeechAfterTheDelayedCodebooks) {
  constexpr uint32_t K = 4;
  std::vector<std::vector<bool>> may_end;
  std::vector<std::vector<uint32_t>> inputs;
  auto codes = run_delayed_generation(K, kStart, kEnd, 100,
                                      [&](uint32_t s, std::span<const uint32_t> in, const std::vector<bool>&,
                                          const std::vector<bool>& end_ok) -> Result<std::vector<uint32_t>> {
                                        may_end.push_back(end_ok);
                                        inputs.emplace_back(in.begin(), in.end());
                                        std::vector<uint32_t> next(K);
                                        // codebook 0 ends at step 5; the others would go on forever
                                        for (uint32_t k = 0; k < K; ++k) next[k] = k == 0 && s >= 5 ? kEnd : 100 * s + k;
                                        return next;
                                      });
  ASSERT_TRUE(codes.ok()) << codes.message();
  EXPECT_EQ(inputs.size(), 5u + K);  // steps 0..8: K - 1 steps after the first codebook's end
  // Codebook 0 drew codes at steps 0 to 4 and the end at step 5, which fixes the length at five
  // frames. The draws of step 8 would belong to later frames and are left out.
  EXPECT_EQ(codes->frames, 5u);
  // frame f of codebook k is its draw of step f + k: the last frame has codebook 3's draw of step 7
  std::vector<uint32_t> want;
  for (uint32_t k = 0; k < K; ++k)
    for (uint32_t f = 0; f < 5; ++f) want.push_back(100 * (f + k) + k);
  EXPECT_EQ(codes->values, want);
  // The permission to end moves up one codebook at a time. At step 5 only codebook 0 has it; at
  // step 6 codebook 1 gains it because codebook 0 ended the step before. It goes no higher here,
  // since codebook 1 keeps drawing codes.
  EXPECT_EQ(may_end[5], (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(may_end[6], (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(may_end[8], (std::vector<bool>{true, true, false, false}));  // codebook 1 has not ended
  EXPECT_EQ(inputs[6][0], kEnd);

  // A codebook drawing the end before the ones below it is refused, never cut into the frames.
  auto early = run_delayed_generation(2, kStart, kEnd, 10,
                                      [](uint32_t s, std::span<const uint32_t>, const std::vector<bool>&,
                                         const std::vector<bool>&) -> Result<std::vector<uint32_t>> {
                                        // Codebook 0 draws 1 forever, so the end codebook 1 draws
                                        // at step 3 has no end below it and turns the whole run
                                        // into an error.
                                        return std::vector<uint32_t>{1, s == 3 ? kEnd : 2u};
                                      });
  EXPECT_EQ(early.message(), "codebook 1 ended before the codebooks below it");
}

// No codebook ends here, so the limit alone decides. The start column and six steps make seven
// columns. Frames 0 to 3 need codebook 0 up to step 3, codebook 1 up to step 4 and codebook 2 up
// to step 5, so sampling stops at a different step for each.
TEST(DelayPattern, AtTheStepLimitTheColumnsPastTheEndAreFedAsEnd) {
  std::vector<std::vector<uint32_t>> inputs;
  std::vector<std::vector<bool>> sampling;
  auto codes = run_delayed_generation(3, kStart, kEnd, 6,
                                      [&](uint32_t s, std::span<const uint32_t> in, const std::vector<bool>& wanted,
                                          const std::vector<bool>&) -> Result<std::vector<uint32_t>> {
                                        inputs.emplace_back(in.begin(), in.end());
                                        sampling.push_back(wanted);
                                        return std::vector<uint32_t>{10 + s, 20 + s, 30 + s};
                                      });
  ASSERT_TRUE(codes.ok()) << codes.message();
  // 7 columns less 3 codebooks: 4 whole frames
  EXPECT_EQ(codes->frames, 4u);
  EXPECT_EQ(codes->values, (std::vector<uint32_t>{10, 11, 12, 13, 21, 22, 23, 24, 32, 33, 34, 35}));
  ASSERT_EQ(inputs.size(), 6u);
  EXPECT_EQ(sampling[4], (std::vector<bool>{false, true, true}));
  EXPECT_EQ(sampling[5], (std::vector<bool>{false, false, true}));
  // Codebook 0 was not sampled at step 4, so its answer of 14 is replaced with the end token,
  // while the other two are fed their draws of that step.
  EXPECT_EQ(inputs[5], (std::vector<uint32_t>{kEnd, 24, 34}));
}

// The function is x + sin(alpha * x)^2 / alpha. For channel 1 at x = pi, alpha 0.5 gives sin(pi /
// 2)^2 / 0.5 = 2, hence pi + 2.
TEST(Snake, MatchesKnownValues) {
  // x is [T = 3, C = 2]: channel 0 has alpha 1, channel 1 alpha 0.5.
  const float pi = std::numbers::pi_v<float>;
  // T is the fastest dimension, so the first three numbers are channel 0 and the last three
  // channel 1. Alpha and its reciprocal have length 1 along T and are broadcast over it. The
  // reciprocal is passed in ready made, with 1e-9 added to the divisor.
  const std::vector<float> x = {0.0f, pi / 2, -1.0f, pi, 0.0f, 1.0f};
  const std::vector<float> alpha = {1.0f, 0.5f};
  const std::vector<float> inv = {1.0f / (1.0f + 1e-9f), 1.0f / (0.5f + 1e-9f)};
  nn::Graph g;
  ggml_tensor* out = ggml_cont(g.ctx(), snake(g.ctx(), g.input_f32(x.data(), {3, 2}), g.input_f32(alpha.data(), {1, 2}),
                                              g.input_f32(inv.data(), {1, 2})));
  // The output has to be expanded into the graph before compute, otherwise there is nothing to
  // evaluate and its data cannot be read.
  g.expand(out);
  ASSERT_TRUE(g.compute().ok());
  const auto y = nn::read_f32(out);
  const float expected[] = {0.0f, pi / 2 + 1.0f, -1.0f + std::pow(std::sin(1.0f), 2.0f),
                            pi + 2.0f, 0.0f, 1.0f + 2.0f * std::pow(std::sin(0.5f), 2.0f)};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(y[i], expected[i], 1e-5) << i;
}

// Each row of the second argument is divided by its length and multiplied by its gain from the
// first. Row (3, 4) has length 5 and gain 2, giving 1.2 and 1.6; row (0, 5) with gain 3 gives 0
// and 3.
TEST(WeightNorm, ScalesEachRowToItsGain) {
  const auto w = fold_weight_norm({2.0f, 3.0f}, {3.0f, 4.0f, 0.0f, 5.0f}, 2);
  EXPECT_EQ(w, (std::vector<float>{1.2f, 1.6f, 0.0f, 3.0f}));
}

// In the bidirectional form 16 of the 32 buckets serve each direction, and positive offsets start
// at 16. Distances below 8 have a bucket of their own; beyond that the buckets grow with the
// logarithm up to 128. Distance 16 gives 8 + 8 * ln(16 / 8) / ln(128 / 8) = 10. The one-way form
// puts positive offsets in bucket 0 and counts exactly up to 15.
TEST(T5, RelativePositionBuckets) {
  struct Case {
    int32_t rel;
    bool bidirectional;
    int32_t bucket;
  } cases[] = {
      {0, true, 0},    {-1, true, 1},    {1, true, 17},   {-7, true, 7},    {-8, true, 8},     {-16, true, 10},
      {-127, true, 15}, {-1000, true, 15}, {1000, true, 31}, {9, true, 24},   {5, false, 0},     {-3, false, 3},
      {-15, false, 15}, {-16, false, 16}, {-1000, false, 31},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t5_relative_bucket(c.rel, c.bidirectional, 32, 128), c.bucket) << c.rel << " " << c.bidirectional;
}

// A row holds the cosines in its first half and the sines in its second. With a width of 4 the two
// frequencies are 1 and 1 / 10000. Position 0 makes every angle zero, so that row can be compared
// exactly.
TEST(Positions, SinusoidRows) {
  float row[4];
  sinusoid_row(0, 4, row);
  EXPECT_EQ(std::vector<float>(row, row + 4), (std::vector<float>{1, 1, 0, 0}));
  sinusoid_row(1, 4, row);
  EXPECT_NEAR(row[0], std::cos(1.0f), 1e-6);
  EXPECT_NEAR(row[1], std::cos(1e-4f), 1e-6);
  EXPECT_NEAR(row[2], std::sin(1.0f), 1e-6);
  EXPECT_NEAR(row[3], std::sin(1e-4f), 1e-6);
}

// An absent member takes its default, a null is accepted for codebook_weights and an unknown
// member is skipped. The head count and the start token are read through methods and have values
// although the JSON gives neither.
TEST(Config, DefaultsForLeftOutMembersAndMessagesForBadOnes) {
  auto config = parse_parler_config(R"({"text_encoder": {}, "decoder": {"num_codebooks": 9,
      "codebook_weights": null}, "audio_encoder": {"sampling_rate": 24000}, "unknown": [1]})");
  ASSERT_TRUE(config.ok()) << config.message();
  EXPECT_EQ(config->text_encoder.d_model, 512u);
  EXPECT_EQ(config->decoder.num_codebooks, 9u);
  EXPECT_EQ(config->decoder.kv_heads(), 16u);
  EXPECT_EQ(config->start_token(), 2049u);
  EXPECT_EQ(config->audio_encoder.sampling_rate, 24000u);
  // A section that is missing altogether is an error, unlike a missing member inside one. Column
  // 41 is the closing brace: the lack of a decoder is known only once the object has been read to
  // its end.
  EXPECT_EQ(parse_parler_config(R"({"text_encoder": {}, "audio_encoder": {}})").message(), "missing field `decoder` at line 1 column 41");
  EXPECT_FALSE(parse_parler_config("{").ok());
}

}  // namespace
}  // namespace qm::local_tts
