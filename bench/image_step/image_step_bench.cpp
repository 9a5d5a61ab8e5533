// The engine's side of bench/image_step, and the writer of the inputs both sides read:
//   bench_image_step DIR SIDE THREADS REPEAT
// writes DIR/unet.safetensors (the tests' tiny Stable Diffusion 1.5-style UNet, half precision),
// DIR/sample.f32 (a batch of two latents of SIDE x SIDE, as classifier-free guidance runs them) and
// DIR/context.f32 (their text encodings), runs one denoising step REPEAT times after a warm-up and
// prints "step_ms <best>"; the prediction goes to DIR/ours.f32 for the run script to set beside the
// reference's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "local_image/graph.h"
#include "local_image/tiny_models.h"
#include "local_image/unet.h"
#include "support/torch_reference.h"

namespace {

constexpr int64_t kBatch = 2, kCross = 16, kPositions = 8;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_image_step DIR SIDE THREADS REPEAT\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int64_t side = std::atoll(argv[2]);
  const int repeat = std::atoi(argv[4]);
  qm::local_image::set_compute_threads(std::atoi(argv[3]));
  std::filesystem::create_directories(dir);
  qm::local_image::test_models::write_unet(dir / "unet.safetensors", kCross, true);
  auto unet = qm::local_image::UNet::load(dir / "unet.safetensors", 4, side, true);
  if (!unet) {
    std::fprintf(stderr, "bench_image_step: %s\n", unet.message().c_str());
    return 1;
  }
  std::mt19937 gen(5);
  std::normal_distribution<float> normal;
  std::vector<float> sample(static_cast<size_t>(side * side * 4 * kBatch)), context(static_cast<size_t>(kCross * kPositions * kBatch));
  for (auto& v : sample) v = normal(gen);
  for (auto& v : context) v = normal(gen);
  qm::test::write_floats(dir / "sample.f32", sample);
  qm::test::write_floats(dir / "context.f32", context);
  double best = 1e300;
  std::vector<float> out;
  for (int run = 0; run <= repeat; ++run) {
    const double start = now_ms();
    auto got = unet->forward(sample, kBatch, 501.0f, context, kPositions);
    const double elapsed = now_ms() - start;
    if (!got) {
      std::fprintf(stderr, "bench_image_step: %s\n", got.message().c_str());
      return 1;
    }
    if (run > 0) best = std::min(best, elapsed);  // the first run builds and warms up
    out = std::move(*got);
  }
  qm::test::write_floats(dir / "ours.f32", out);
  std::printf("step_ms %.3f\n", best);
  std::printf("batch %lld cross %lld positions %lld\n", static_cast<long long>(kBatch), static_cast<long long>(kCross),
              static_cast<long long>(kPositions));
  return 0;
}
