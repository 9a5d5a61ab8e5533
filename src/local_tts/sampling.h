// The pieces of speech generation that need no network: the seeded top-p sampler and the codebook
// delay pattern that turns per-step tokens into a matrix of audio codes.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include "core/result.h"

namespace qm::local_tts {

inline constexpr float kTopP = 0.9f;
inline constexpr float kTemperature = 0.7f;

// Nucleus sampling: the logits, divided by the temperature, become probabilities by a softmax; the
// most likely tokens are kept until their sum reaches p (the rest are set to zero); one token is drawn
// from what is left in proportion to its weight. A p outside the open interval 0..1 draws from the
// whole distribution. The generator is seeded, so the same seed draws the same sequence.
class TopPSampler {
 public:
  TopPSampler(uint64_t seed, float top_p = kTopP, float temperature = kTemperature);
  Result<uint32_t> sample(std::span<const float> logits);

 private:
  double uniform();
  std::mt19937_64 rng_;
  float top_p_;
  float temperature_;
};

// The codes after generation: one row per codebook, all rows of the same length (frames).
struct AudioCodes {
  uint32_t codebooks = 0;
  uint32_t frames = 0;
  std::vector<uint32_t> values;  // row-major: codebook, then frame
};

// One decoding step: given the step number, the token fed for every codebook (the input of the
// step), which codebooks sample at this step and which of them may draw the end token, gives the next
// token of each codebook (entries of codebooks that do not sample are not read).
using StepFn = std::function<Result<std::vector<uint32_t>>(uint32_t step, std::span<const uint32_t> inputs,
                                                           const std::vector<bool>& sampling,
                                                           const std::vector<bool>& may_end)>;

// Runs the delayed-codebook generation as the published generation loop does. Every codebook starts
// at `start`; codebook k begins to sample at step k (before that it is fed `start`), so its token of
// step s is frame s - k. Codebook k may draw `end` only after every codebook below it has ended (one
// more codebook each step), and keeps `end` once drawn. Generation stops when all have ended, K - 1
// steps after the first codebook ended, or after `max_steps` steps; near that limit the columns past
// the delay pattern's end are fed as `end` and not drawn. The frames are those before the first
// codebook's end, each with a code in every codebook.
Result<AudioCodes> run_delayed_generation(uint32_t codebooks, uint32_t start, uint32_t end, uint32_t max_steps,
                                          const StepFn& step);

}  // namespace qm::local_tts
