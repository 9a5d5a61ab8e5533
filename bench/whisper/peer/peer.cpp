// Times whisper.cpp the way bench_whisper times the engine, on the same weights:
//   whisper_peer MODEL.bin THREADS decode STEPS [fa|nofa]     -> "decode_ms_per_token X"
//   whisper_peer MODEL.bin THREADS transcribe AUDIO [fa|nofa] -> "transcribe_ms X" and "text CHARS FIRST"
// fa (the default): with flash attention; nofa: without it.
// decode: 30 s of silence encoded, the prompt fed, then STEPS single-token steps timed one by one.
// transcribe: AUDIO (raw 32-bit floats, 16 kHz mono) through whisper_full, greedy, English, without
// the previous window's text as a prompt (the engine does not condition on it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "whisper.h"

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: whisper_peer MODEL THREADS decode STEPS | transcribe AUDIO [fa|nofa]\n");
    return 2;
  }
  whisper_log_set(quiet, nullptr);
  const int threads = std::atoi(argv[2]);
  const std::string mode = argv[3];
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  cparams.flash_attn = argc < 6 || std::string(argv[5]) != "nofa";
  whisper_context* ctx = whisper_init_from_file_with_params(argv[1], cparams);
  if (!ctx) {
    std::fprintf(stderr, "whisper_peer: cannot load %s\n", argv[1]);
    return 1;
  }
  if (mode == "decode") {
    const int steps = std::atoi(argv[4]);
    std::vector<float> silence(16000 * 30, 0.0f);
    if (whisper_pcm_to_mel(ctx, silence.data(), static_cast<int>(silence.size()), threads) != 0 ||
        whisper_encode(ctx, 0, threads) != 0) {
      std::fprintf(stderr, "whisper_peer: encoding failed\n");
      return 1;
    }
    std::vector<whisper_token> prompt = {whisper_token_sot(ctx), whisper_token_lang(ctx, whisper_lang_id("en")),
                                         whisper_token_transcribe(ctx)};
    if (whisper_decode(ctx, prompt.data(), static_cast<int>(prompt.size()), 0, threads) != 0) return 1;
    const double start = now_ms();
    for (int i = 0; i < steps; ++i) {
      const whisper_token token = i % 26;  // "a".."z"
      if (whisper_decode(ctx, &token, 1, static_cast<int>(prompt.size()) + i, threads) != 0) return 1;
    }
    std::printf("decode_ms_per_token %.4f\n", (now_ms() - start) / steps);
  } else if (mode == "transcribe") {
    std::ifstream in(argv[4], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threads;
    params.language = "en";
    params.n_max_text_ctx = 0;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.print_special = false;
    const double start = now_ms();
    if (whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size())) != 0) {
      std::fprintf(stderr, "whisper_peer: transcription failed\n");
      return 1;
    }
    const double elapsed = now_ms() - start;
    std::string text;
    for (int i = 0; i < whisper_full_n_segments(ctx); ++i) text += whisper_full_get_segment_text(ctx, i);
    std::printf("transcribe_ms %.2f\n", elapsed);
    std::printf("text %zu %s\n", text.size(), text.substr(0, 40).c_str());
  } else {
    std::fprintf(stderr, "whisper_peer: unknown mode %s\n", mode.c_str());
    return 2;
  }
  whisper_free(ctx);
  return 0;
}
