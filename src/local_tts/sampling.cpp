#include "local_tts/sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

namespace qm::local_tts {

TopPSampler::TopPSampler(uint64_t seed, float top_p, float temperature)
    : rng_(seed), top_p_(top_p), temperature_(temperature) {}

double TopPSampler::uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

Result<uint32_t> TopPSampler::sample(std::span<const float> logits) {
  if (logits.empty()) return fail("no logits to sample from");
  std::vector<float> prs(logits.size());
  float max = -std::numeric_limits<float>::infinity();
  for (float l : logits) max = std::max(max, l / temperature_);
  if (!std::isfinite(max)) return fail("the logits hold no finite value");
  double sum = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    prs[i] = std::exp(logits[i] / temperature_ - max);
    sum += prs[i];
  }
  for (float& p : prs) p = static_cast<float>(p / sum);

  if (top_p_ > 0.0f && top_p_ < 1.0f) {
    std::vector<uint32_t> order(prs.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return prs[a] > prs[b]; });
    float cumulative = 0;
    for (uint32_t index : order) {
      if (cumulative >= top_p_) {
        prs[index] = 0;
      } else {
        cumulative += prs[index];
      }
    }
  }

  double total = 0;
  for (float p : prs) {
    if (!(p >= 0.0f) || !std::isfinite(p)) return fail("the probabilities are not valid");
    total += p;
  }
  if (!(total > 0)) return fail("the probabilities are not valid");
  const double target = uniform() * total;
  double cumulative = 0;
  uint32_t last_nonzero = 0;
  for (size_t i = 0; i < prs.size(); ++i) {
    if (prs[i] <= 0) continue;
    last_nonzero = static_cast<uint32_t>(i);
    cumulative += prs[i];
    if (target < cumulative) return static_cast<uint32_t>(i);
  }
  return last_nonzero;  // rounding left the draw at the very end
}

Result<AudioCodes> run_delayed_generation(uint32_t codebooks, uint32_t start, uint32_t end, uint32_t max_steps,
                                          const StepFn& step) {
  if (codebooks == 0) return fail("no codebooks to generate");
  // Column c of codebook k is the token fed at step c (column 0 is `start` everywhere); step s gives
  // column s + 1. Codebook k's frame f is its column k + 1 + f, so with L = max_steps + 1 columns every
  // codebook holds L - K frames and its last K - 1 - k columns are past the end: they are fed as `end`
  // and never drawn.
  const uint64_t columns = uint64_t{max_steps} + 1;
  const auto past_the_end = [&](uint32_t k, uint64_t column) { return column + codebooks >= uint64_t{k} + columns + 1; };
  std::vector<uint32_t> tokens(codebooks, start);
  std::vector<std::vector<uint32_t>> rows(codebooks);
  std::vector<bool> ended(codebooks, false);
  uint32_t lowest_open = 0;  // codebooks up to this one may draw `end`
  std::optional<uint32_t> last_step;
  for (uint32_t s = 0; s < max_steps && !(last_step && s > *last_step); ++s) {
    // A codebook may end only once every codebook below it has ended, one more codebook each step.
    if (lowest_open + 1 < codebooks && ended[lowest_open]) ++lowest_open;
    std::vector<bool> sampling(codebooks), may_end(codebooks);
    std::vector<uint32_t> inputs = tokens;
    for (uint32_t k = 0; k < codebooks; ++k) {
      if (past_the_end(k, s)) inputs[k] = end;
      sampling[k] = k <= s && !ended[k] && !past_the_end(k, uint64_t{s} + 1);
      may_end[k] = k <= lowest_open;
    }
    QM_TRY(std::vector<uint32_t> next, step(s, inputs, sampling, may_end));
    if (next.size() != codebooks) return fail("the step gave " + std::to_string(next.size()) + " tokens for " +
                                              std::to_string(codebooks) + " codebooks");
    for (uint32_t k = 0; k < codebooks; ++k) {
      if (!sampling[k]) continue;
      tokens[k] = next[k];
      if (next[k] == end) {
        if (!may_end[k])
          return fail("codebook " + std::to_string(k) + " ended before the codebooks below it");
        ended[k] = true;
      } else {
        rows[k].push_back(next[k]);
      }
    }
    // The first codebook's end is the end of the speech: its delayed codebooks still owe K - 1 steps
    // for the frames before it (the last codebook could end no earlier); later steps could only add
    // codes past the end, which are dropped.
    if (ended[0] && !last_step) last_step = s + codebooks - 1;
    if (std::all_of(ended.begin(), ended.end(), [](bool e) { return e; })) break;
  }
  // Frames end with the first codebook's end (or at the last column); every codebook has a code for
  // each of them.
  size_t frames = rows.front().size();
  for (const auto& row : rows) frames = std::min(frames, row.size());
  AudioCodes codes;
  codes.codebooks = codebooks;
  codes.frames = static_cast<uint32_t>(frames);
  codes.values.reserve(frames * codebooks);
  for (const auto& row : rows) codes.values.insert(codes.values.end(), row.begin(), row.begin() + static_cast<ptrdiff_t>(frames));
  return codes;
}

}  // namespace qm::local_tts
