// The engine's side of bench/speech_step, and the writer of the model both sides read:
//   bench_speech_step DIR FRAMES REPEAT
// writes DIR/model.safetensors and DIR/config.json (the tests' tiny Parler model), then REPEAT times
// after a warm-up encodes a description and runs the decoder over a prompt and FRAMES frames in one
// pass - the work the PyTorch reference does - and prints "pass_ms <best>", the arguments the
// reference takes ("description", "prompt", "frames" lines) and "step_ms <best>", one decoder step
// from the cache after the pass (the engine's unit of work while it speaks; the reference has no
// cache to set beside it). The pass's logits go to DIR/ours.f32.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ggml_kit/ggml_kit.h"
#include "local_tts/config.h"
#include "local_tts/parler.h"
#include "local_tts/tiny_parler.h"
#include "support/torch_reference.h"

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename T>
std::string list(const std::vector<T>& values) {
  std::string out;
  for (auto v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_speech_step: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm::local_tts;
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_speech_step DIR FRAMES REPEAT\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int frames_count = std::atoi(argv[2]);
  const int repeat = std::atoi(argv[3]);
  std::filesystem::create_directories(dir);
  test::write_tiny_weights(dir / "model.safetensors");
  const std::string config_text = test::tiny_config_json();
  std::ofstream(dir / "config.json") << config_text;
  auto config = parse_parler_config(config_text);
  if (!config) die(config.message());
  auto weights = qm::nn::Weights::open(dir / "model.safetensors");
  if (!weights) die(weights.message());
  auto net = ParlerNetwork::build(*config, std::move(weights).value());
  if (!net) die(net.message());

  const std::vector<int32_t> description = {4, 12, 13, 2, 9, 1};
  const std::vector<int32_t> prompt = {5, 6, 3, 1};
  // The delay pattern's start: the second codebook begins a frame later.
  std::vector<uint32_t> frames = {test::kTinyCodebookSize + 1, test::kTinyCodebookSize + 1};
  for (int f = 1; f < frames_count; ++f) {
    frames.push_back(static_cast<uint32_t>(f * 5 + 3) % test::kTinyCodebookSize);
    frames.push_back(f == 1 ? test::kTinyCodebookSize + 1 : static_cast<uint32_t>(f * 3 + 1) % test::kTinyCodebookSize);
  }
  const int64_t capacity = static_cast<int64_t>(prompt.size()) + frames_count + 1;
  const std::vector<uint32_t> next = {2, 5};
  double best_pass = 1e300, best_step = 1e300;
  std::vector<std::vector<float>> logits;
  for (int run = 0; run <= repeat; ++run) {
    const double start = now_ms();
    auto session = (*net)->start(description, capacity);
    if (!session) die(session.message());
    auto got = (*net)->feed(**session, prompt, frames, {true, true});
    if (!got) die(got.message());
    const double pass = now_ms() - start;
    const double step_start = now_ms();
    auto step = (*net)->feed(**session, {}, next, {true, true});
    if (!step) die(step.message());
    const double step_ms = now_ms() - step_start;
    if (run > 0) {  // the first run warms up
      best_pass = std::min(best_pass, pass);
      best_step = std::min(best_step, step_ms);
    }
    logits = std::move(*got);
  }
  std::vector<float> flat;
  for (const auto& row : logits) flat.insert(flat.end(), row.begin(), row.end());
  qm::test::write_floats(dir / "ours.f32", flat);
  std::printf("pass_ms %.4f\n", best_pass);
  std::printf("step_ms %.4f\n", best_step);
  std::printf("description %s\nprompt %s\nframes %s\n", list(description).c_str(), list(prompt).c_str(), list(frames).c_str());
  return 0;
}
