#include "local_tts/sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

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
  std::vector<uint32_t> tokens(codebooks, start);
  std::vector<std::vector<uint32_t>> rows(codebooks);
  for (uint32_t s = 0; s < max_steps; ++s) {
    std::vector<bool> sampling(codebooks);
    for (uint32_t k = 0; k < codebooks; ++k) sampling[k] = k <= s && tokens[k] != end;
    QM_TRY(std::vector<uint32_t> next, step(s, tokens, sampling));
    if (next.size() != codebooks) return fail("the step gave " + std::to_string(next.size()) + " tokens for " +
                                              std::to_string(codebooks) + " codebooks");
    for (uint32_t k = 0; k < codebooks; ++k)
      if (sampling[k]) tokens[k] = next[k];
    if (std::all_of(tokens.begin(), tokens.end(), [&](uint32_t t) { return t == end; })) break;
    for (uint32_t k = 0; k < codebooks; ++k) {
      if (tokens[k] != start && tokens[k] != end) rows[k].push_back(tokens[k]);
    }
  }
  AudioCodes codes;
  codes.codebooks = codebooks;
  size_t frames = rows.empty() ? 0 : rows.front().size();
  for (const auto& row : rows) frames = std::min(frames, row.size());
  codes.frames = static_cast<uint32_t>(frames);
  codes.values.reserve(frames * codebooks);
  for (const auto& row : rows) codes.values.insert(codes.values.end(), row.begin(), row.begin() + frames);
  return codes;
}

}  // namespace qm::local_tts
