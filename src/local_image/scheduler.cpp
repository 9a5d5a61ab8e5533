/*
 * Turns a step count into a list of timesteps and walks a sample back along it, one noise
 * prediction at a time. The factory fills the tables, after which the scheduler is constant and
 * the only state that moves is the noise source's. For each index, scale_model_input prepares the
 * network's input and step then updates the sample, so the scaling belongs on a copy.
 */
#include "local_image/scheduler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qm::local_image {

std::vector<double> scaled_linear_alphas_cumprod() {
  std::vector<double> out(kTrainSteps);
  const double a = std::sqrt(kBetaStart);
  const double b = std::sqrt(kBetaEnd);
  double product = 1.0;
  for (int i = 0; i < kTrainSteps; ++i) {
    // Interpolates the square root of beta, not beta itself: i = 0 gives 0.00085 and i = 999 gives
    // 0.012.
    const double root = a + (b - a) * static_cast<double>(i) / static_cast<double>(kTrainSteps - 1);
    product *= 1.0 - root * root;
    out[i] = product;
  }
  return out;
}

NoiseSource::NoiseSource(uint64_t seed) : state_(seed) {}

// splitmix64: small, fast and the same on every platform, so a seed gives the same picture.
uint64_t NoiseSource::next_bits() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Numbers come in pairs: the cosine half is returned and the sine half kept for the next call. The
// sequence therefore depends on every earlier draw, and an extra one changes the picture for a
// seed.
float NoiseSource::next() {
  if (has_spare_) {
    has_spare_ = false;
    return static_cast<float>(spare_);
  }
  // Box-Muller over two uniforms in (0, 1].
  const double u1 = (static_cast<double>(next_bits() >> 11) + 1.0) / 9007199254740992.0;
  // Only u1 is shifted by one, because its logarithm must not see 0; an angle of 0 is fine.
  const double u2 = static_cast<double>(next_bits() >> 11) / 9007199254740992.0;
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = 2.0 * std::numbers::pi * u2;
  spare_ = radius * std::sin(angle);
  has_spare_ = true;
  return static_cast<float>(radius * std::cos(angle));
}

void NoiseSource::fill(std::span<float> out) {
  for (float& v : out) v = next();
}

Result<Scheduler> Scheduler::make(SchedulerKind kind, uint64_t steps) {
  if (steps == 0 || steps > static_cast<uint64_t>(kTrainSteps))
    return fail("the step count must be between 1 and " + std::to_string(kTrainSteps));
  Scheduler s;
  s.kind_ = kind;
  s.alphas_cumprod_ = scaled_linear_alphas_cumprod();
  const int n = static_cast<int>(steps);
  if (kind == SchedulerKind::ddim) {
    // Integer division: 30 steps give a ratio of 33 and timesteps 958, 925, down to 1.
    s.step_ratio_ = kTrainSteps / n;
    for (int i = n - 1; i >= 0; --i) s.timesteps_.push_back(i * s.step_ratio_ + kStepsOffset);
    s.init_noise_sigma_ = 1.0;
  } else {
    // The ratio stays fractional and is rounded per step: 4 steps give 999, 749, 499, 249.
    const double ratio = static_cast<double>(kTrainSteps) / static_cast<double>(n);
    for (int i = 0; i < n; ++i)
      s.timesteps_.push_back(static_cast<int>(std::round(kTrainSteps - static_cast<double>(i) * ratio)) - 1);
    for (int t : s.timesteps_) {
      const double ac = s.alphas_cumprod_[t];
      s.sigmas_.push_back(std::sqrt((1.0 - ac) / ac));
    }
    // Lets step read index + 1 at the last timestep, where dt becomes -sigma and the added noise
    // is scaled by 0.
    s.sigmas_.push_back(0.0);
    s.init_noise_sigma_ = *std::max_element(s.sigmas_.begin(), s.sigmas_.end());
  }
  return s;
}

Status Scheduler::scale_model_input(size_t index, std::span<float> sample) const {
  if (index >= timesteps_.size()) return fail("no timestep " + std::to_string(index));
  if (kind_ == SchedulerKind::ddim) return ok();
  const double sigma = sigmas_[index];
  const float factor = static_cast<float>(1.0 / std::sqrt(sigma * sigma + 1.0));
  for (float& v : sample) v *= factor;
  return ok();
}

Status Scheduler::step(size_t index, std::span<const float> eps, std::span<float> sample, NoiseSource& noise) const {
  if (index >= timesteps_.size()) return fail("no timestep " + std::to_string(index));
  if (eps.size() != sample.size())
    return fail("the prediction holds " + std::to_string(eps.size()) + " values, the sample " +
                std::to_string(sample.size()));
  if (kind_ == SchedulerKind::ddim) {
    const int t = timesteps_[index];
    const int prev = t - step_ratio_;
    const double alpha_t = alphas_cumprod_[t];
    // The last step has no earlier timestep, so it lands on the first entry of the table.
    const double alpha_prev = prev >= 0 ? alphas_cumprod_[prev] : alphas_cumprod_[0];
    const double sqrt_beta_t = std::sqrt(1.0 - alpha_t);
    const double inv_sqrt_alpha_t = 1.0 / std::sqrt(alpha_t);
    const double sqrt_alpha_prev = std::sqrt(alpha_prev);
    const double direction = std::sqrt(1.0 - alpha_prev);
    for (size_t i = 0; i < sample.size(); ++i) {
      const double original = (sample[i] - eps[i] * sqrt_beta_t) * inv_sqrt_alpha_t;
      sample[i] = static_cast<float>(original * sqrt_alpha_prev + direction * eps[i]);
    }
    return ok();
  }
  const double sigma = sigmas_[index];
  const double sigma_to = sigmas_[index + 1];
  // Splits sigma_to so that up² + down² = sigma_to². Going from 2 to 1 gives up 0.866, down 0.5
  // and dt -1.5.
  const double sigma_up = std::sqrt(sigma_to * sigma_to * (sigma * sigma - sigma_to * sigma_to) / (sigma * sigma));
  const double sigma_down = std::sqrt(sigma_to * sigma_to - sigma_up * sigma_up);
  const double dt = sigma_down - sigma;
  for (size_t i = 0; i < sample.size(); ++i) {
    // The derivative (sample - predicted original) / sigma is the noise prediction itself.
    sample[i] = static_cast<float>(sample[i] + eps[i] * dt + noise.next() * sigma_up);
  }
  return ok();
}

}  // namespace qm::local_image
