// The schedulers' timesteps, sigmas and steps against values worked out here, the seeded noise, the
// step-count rule and the two configurations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "local_image/config.h"
#include "local_image/scheduler.h"

namespace qm::local_image {
namespace {

// alpha_bar computed afresh: betas on a line between the square roots, squared.
std::vector<double> reference_alphas_cumprod() {
  std::vector<double> out;
  double product = 1.0;
  for (int i = 0; i < 1000; ++i) {
    // Dividing by 999 puts i = 0 exactly on the first root and i = 999 exactly on the last, so the
    // betas run from 0.00085 to 0.012 with both ends included.
    const double root = std::sqrt(0.00085) + (std::sqrt(0.012) - std::sqrt(0.00085)) * i / 999.0;
    product *= 1.0 - root * root;
    out.push_back(product);
  }
  return out;
}

// Builds a scheduler that the test expects to be valid. The expectation is non-fatal because this
// function returns a value, which rules out the ASSERT macros; a refusal is still reported with
// its message.
Scheduler make(SchedulerKind kind, uint64_t steps) {
  auto s = Scheduler::make(kind, steps);
  EXPECT_TRUE(s.ok()) << s.message();
  return std::move(s).value();
}

TEST(Scheduler, DdimLeadingTimesteps) {
  struct Case {
    uint64_t steps;
    std::vector<int> expected;
  };
  // The ratio is 1000 / steps in whole numbers, and the steps are its multiples plus one, from
  // high to low. For 3 steps the ratio is 333, giving 2 * 333 + 1 = 667, then 334, then 1.
  const std::vector<Case> cases = {
      {1, {1}},
      {2, {501, 1}},
      {3, {667, 334, 1}},
      {4, {751, 501, 251, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(make(SchedulerKind::ddim, c.steps).timesteps(), c.expected) << c.steps;
  // 25 steps: a ratio of 40, from 961 down to 1.
  const auto ts = make(SchedulerKind::ddim, 25).timesteps();
  ASSERT_EQ(ts.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(ts[i], (24 - i) * 40 + 1);
  // With 50 steps the ratio is 20, so the first timestep is 49 * 20 + 1 = 981.
  const auto fifty = make(SchedulerKind::ddim, 50).timesteps();
  EXPECT_EQ(fifty.front(), 981);
  EXPECT_EQ(fifty.back(), 1);
  EXPECT_DOUBLE_EQ(make(SchedulerKind::ddim, 25).init_noise_sigma(), 1.0);
}

TEST(Scheduler, EulerAncestralTrailingTimestepsAndSigmas) {
  struct Case {
    uint64_t steps;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {1, {999}},
      {2, {999, 499}},
      {3, {999, 666, 332}},  // 1000 - 333.33 * i, rounded, less one
      {4, {999, 749, 499, 249}},
  };
  const auto ac = reference_alphas_cumprod();
  for (const auto& c : cases) {
    const auto s = make(SchedulerKind::euler_ancestral, c.steps);
    EXPECT_EQ(s.timesteps(), c.expected) << c.steps;
    // There is one more sigma than there are timesteps: the closing zero is what the last step
    // moves down to.
    ASSERT_EQ(s.sigmas().size(), c.expected.size() + 1);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // Timesteps are whole numbers, so each one indexes the alpha_bar table directly and no
      // interpolation between entries is needed.
      const double a = ac[c.expected[i]];
      EXPECT_NEAR(s.sigmas()[i], std::sqrt((1 - a) / a), 1e-12) << c.steps << " " << i;
    }
    EXPECT_EQ(s.sigmas().back(), 0.0);
    EXPECT_DOUBLE_EQ(s.init_noise_sigma(), s.sigmas().front());
  }
  // The largest sigma of this schedule, as the published scheduler reports it.
  EXPECT_NEAR(make(SchedulerKind::euler_ancestral, 2).init_noise_sigma(), 14.6146, 1e-3);
}

// The schedule has 1000 training timesteps, so 1000 is the largest count accepted. Both sides of
// that limit are checked, along with zero, which would leave nothing to divide by.
TEST(Scheduler, RefusesStepCountsOutsideTheSchedule) {
  EXPECT_FALSE(Scheduler::make(SchedulerKind::ddim, 0).ok());
  EXPECT_FALSE(Scheduler::make(SchedulerKind::euler_ancestral, 1001).ok());
  EXPECT_TRUE(Scheduler::make(SchedulerKind::euler_ancestral, 1000).ok());
}

TEST(Scheduler, DdimStepMatchesTheFormula) {
  const auto ac = reference_alphas_cumprod();
  const auto s = make(SchedulerKind::ddim, 2);  // timesteps 501, 1
  NoiseSource noise(1);
  struct Case {
    size_t index;
    int t, prev;
  };
  // Two steps lie 500 apart, so 501 is followed by 1, and the step before 1 falls below zero. The
  // -1 marks that case.
  for (const Case c : {Case{0, 501, 1}, Case{1, 1, -1}}) {
    std::vector<float> sample = {1.0f, -0.5f};
    const std::vector<float> eps = {0.25f, 2.0f};
    std::vector<float> model_input = sample;
    ASSERT_TRUE(s.scale_model_input(c.index, model_input).ok());
    EXPECT_EQ(model_input, sample);  // DDIM leaves the input alone
    ASSERT_TRUE(s.step(c.index, eps, sample, noise).ok());
    const double a_t = ac[c.t];
    // Past the end of the schedule the formula takes the first alpha_bar, not 1.0, so a trace of
    // the predicted noise remains in the final sample.
    const double a_prev = c.prev >= 0 ? ac[c.prev] : ac[0];
    for (size_t i = 0; i < 2; ++i) {
      // The starting values are written out again because step has already overwritten sample in
      // place.
      const double x = i == 0 ? 1.0 : -0.5;
      // Undoes the mixing at time t to get the predicted clean sample; the next line mixes it
      // again with the same predicted noise at the earlier time's level.
      const double original = (x - std::sqrt(1 - a_t) * eps[i]) / std::sqrt(a_t);
      EXPECT_NEAR(sample[i], std::sqrt(a_prev) * original + std::sqrt(1 - a_prev) * eps[i], 1e-5);
    }
  }
}

TEST(Scheduler, EulerAncestralScalesAndSteps) {
  const auto s = make(SchedulerKind::euler_ancestral, 2);
  const double sigma0 = s.sigmas()[0], sigma1 = s.sigmas()[1];
  std::vector<float> input = {2.0f};
  ASSERT_TRUE(s.scale_model_input(0, input).ok());
  // Dividing by sqrt(sigma^2 + 1) brings a sample whose noise has spread sigma back to about unit
  // variance for the model.
  EXPECT_NEAR(input[0], 2.0 / std::sqrt(sigma0 * sigma0 + 1), 1e-6);

  // First step: down to sigma_down, then fresh noise times sigma_up (the same noise drawn here).
  NoiseSource noise(7), twin(7);
  std::vector<float> sample = {3.0f};
  ASSERT_TRUE(s.step(0, std::vector<float>{0.5f}, sample, noise).ok());
  // The variance of the next level is split in two: up^2 + down^2 = sigma1^2. The deterministic
  // move ends at down and the fresh noise restores the rest.
  const double up = std::sqrt(sigma1 * sigma1 * (sigma0 * sigma0 - sigma1 * sigma1) / (sigma0 * sigma0));
  const double down = std::sqrt(sigma1 * sigma1 - up * up);
  // twin has the same seed and has drawn nothing yet, so its first value equals the one that step
  // took from noise.
  EXPECT_NEAR(sample[0], 3.0 + 0.5 * (down - sigma0) + twin.next() * up, 1e-4);

  // Last step: sigma 0 leaves the predicted original sample, without noise.
  sample = {3.0f};
  ASSERT_TRUE(s.step(1, std::vector<float>{0.5f}, sample, noise).ok());
  // With a next sigma of 0 both parts of the split are zero, so the move is 0.5 * (0 - sigma1).
  EXPECT_NEAR(sample[0], 3.0 - 0.5 * sigma1, 1e-5);

  // Two steps have indices 0 and 1, so index 2 is refused; so is a model output of two values for
  // a sample of one.
  EXPECT_FALSE(s.step(2, std::vector<float>{0.5f}, sample, noise).ok());
  EXPECT_FALSE(s.step(0, std::vector<float>{0.5f, 1.0f}, sample, noise).ok());
}

TEST(NoiseSource, SeededStandardNormal) {
  NoiseSource a(42), b(42), c(43);
  // With 100000 draws the mean's standard error is about 0.003 and the variance's about 0.0045, so
  // the 0.02 bounds below leave room while still catching a wrong distribution.
  std::vector<float> va(100000), vb(100000), vc(100000);
  a.fill(va);
  b.fill(vb);
  c.fill(vc);
  EXPECT_EQ(va, vb);
  EXPECT_NE(va, vc);
  double sum = 0, squares = 0;
  for (float v : va) {
    sum += v;
    // Widened before multiplying, so the square is formed in double precision.
    squares += static_cast<double>(v) * v;
  }
  const double mean = sum / va.size();
  EXPECT_NEAR(mean, 0.0, 0.02);
  EXPECT_NEAR(squares / va.size() - mean * mean, 1.0, 0.02);
}

TEST(PipelineConfig, StepsAndConfigurations) {
  // The configurations stay in named locals because the cases below hold pointers to them.
  const auto sd15 = config_for("sd15");
  const auto turbo = config_for("sdxl-turbo");
  struct Case {
    std::optional<uint64_t> requested;
    const PipelineConfig* config;
    uint64_t expected;
  };
  // No request takes the configuration's own default, 25 or 2; any other request is held within 1
  // to 50, so 0 becomes 1 and both 51 and 500 become 50.
  const std::vector<Case> cases = {
      {std::nullopt, &sd15, 25}, {std::nullopt, &turbo, 2}, {0, &sd15, 1},   {0, &turbo, 1},
      {500, &sd15, 50},          {50, &turbo, 50},          {51, &turbo, 50}, {7, &sd15, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_steps(c.requested, *c.config), c.expected);

  EXPECT_TRUE(sd15.sd15);
  EXPECT_TRUE(sd15.guidance);
  EXPECT_EQ(sd15.scheduler, SchedulerKind::ddim);
  ASSERT_EQ(sd15.encoders.size(), 1u);
  EXPECT_FALSE(sd15.encoders[0].pad);
  // The vectors are compared in order, so the sequence of the files matters as well as their
  // names.
  EXPECT_EQ(sd15.files(),
            (std::vector<std::string>{"clip.safetensors", "unet.safetensors", "vae.safetensors", "tokenizer.json"}));

  EXPECT_FALSE(turbo.sd15);
  EXPECT_FALSE(turbo.guidance);
  EXPECT_EQ(turbo.scheduler, SchedulerKind::euler_ancestral);
  ASSERT_EQ(turbo.encoders.size(), 2u);
  EXPECT_EQ(turbo.encoders[0].pad, "!");
  EXPECT_EQ(turbo.encoders[1].pad, "!");
  EXPECT_EQ(turbo.files(), (std::vector<std::string>{"clip.safetensors", "clip2.safetensors", "unet.safetensors",
                                                     "vae.safetensors", "tokenizer.json"}));
  // Each autoencoder decodes with the latent scale it was trained with.
  EXPECT_FLOAT_EQ(sd15.vae_scale, 0.18215f);
  EXPECT_FLOAT_EQ(turbo.vae_scale, 0.13025f);
  EXPECT_EQ(sd15.width, 512);
  EXPECT_EQ(turbo.height, 512);
}

}  // namespace
}  // namespace qm::local_image
