// The two samplers of the pipelines, over the scaled-linear noise schedule of 1000 training steps
// (betas from 0.00085 to 0.012, noise prediction).
//
// DDIM (eta 0) walks "leading" timesteps: step ratio 1000 / steps (integer), timesteps
// (steps-1 .. 0) * ratio + 1. Euler ancestral walks "trailing" timesteps: round(1000 - i * 1000/steps)
// - 1, with sigma(t) = sqrt((1 - alpha_bar(t)) / alpha_bar(t)) and a final sigma of 0.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/result.h"
#include "local_image/config.h"

namespace qm::local_image {

inline constexpr int kTrainSteps = 1000;
inline constexpr double kBetaStart = 0.00085;
inline constexpr double kBetaEnd = 0.012;
inline constexpr int kStepsOffset = 1;

// alpha_bar for every training timestep (cumulative product of 1 - beta).
std::vector<double> scaled_linear_alphas_cumprod();

// A seeded source of standard normal numbers (the generation's noise).
class NoiseSource {
 public:
  explicit NoiseSource(uint64_t seed);
  float next();
  void fill(std::span<float> out);

 private:
  uint64_t state_;
  bool has_spare_ = false;
  double spare_ = 0;
  uint64_t next_bits();
};

class Scheduler {
 public:
  // Fails for 0 steps or more than 1000.
  static Result<Scheduler> make(SchedulerKind kind, uint64_t steps);

  SchedulerKind kind() const { return kind_; }
  const std::vector<int>& timesteps() const { return timesteps_; }
  // Euler ancestral: one sigma per timestep and a trailing 0. DDIM: empty.
  const std::vector<double>& sigmas() const { return sigmas_; }
  double init_noise_sigma() const { return init_noise_sigma_; }

  // The model input for the step at `index` (Euler ancestral divides by sqrt(sigma^2 + 1)).
  Status scale_model_input(size_t index, std::span<float> sample) const;
  // One step back from timestep `index`, in place on `sample`; Euler ancestral draws its fresh noise
  // from `noise`.
  Status step(size_t index, std::span<const float> noise_prediction, std::span<float> sample,
              NoiseSource& noise) const;

 private:
  SchedulerKind kind_ = SchedulerKind::ddim;
  std::vector<double> alphas_cumprod_;
  std::vector<int> timesteps_;
  std::vector<double> sigmas_;
  int step_ratio_ = 1;
  double init_noise_sigma_ = 1.0;
};

}  // namespace qm::local_image
