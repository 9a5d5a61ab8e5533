#include "local_stt/engine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <thread>

#include "core/atomic_file.h"
#include "engine_models/model_id.h"
#include "local_ai/store/model_store.h"
#include "local_stt/mel.h"
#include "safetensors/safetensors.h"

namespace qm::local_stt {

namespace {

template <typename T>
Result<T> prefixed(const char* prefix, Result<T> r) {
  if (!r) return fail(prefix + r.message());
  return r;
}

std::atomic<int> g_threads{0};

int compute_threads() {
  if (int n = g_threads.load(); n > 0) return n;
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

void set_stt_threads(int threads) { g_threads.store(std::max(threads, 0)); }


Result<std::filesystem::path> stt_model_dir(const shell::PathResolver& paths, std::string_view model) {
  QM_TRY_VOID(engine_models::check_model_id(model, "stt"));
  QM_TRY(auto root, local_ai::models_dir_for(paths, "stt"));
  return root / std::string(model);
}

Result<std::vector<float>> samples_from_bytes(std::string_view bytes) {
  if (bytes.size() % 4 != 0) return fail("the samples are not whole 4-byte floats");
  std::vector<float> out(bytes.size() / 4);
  // The machine is little-endian like the samples, so the bytes are the floats.
  static_assert(std::endian::native == std::endian::little);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

Result<SttEngine> load_whisper(const shell::PathResolver& paths, std::string_view model) {
  QM_TRY(auto dir, stt_model_dir(paths, model));
  QM_TRY(auto config_text, prefixed("read config.json: ", read_file(dir / "config.json")));
  QM_TRY(auto config, prefixed("parse config.json: ", parse_whisper_config(config_text)));
  QM_TRY(auto tokenizer, prefixed("load tokenizer.json: ", hf_tokenizer::Tokenizer::load(dir / "tokenizer.json")));
  if (config.num_mel_bins != 80 && config.num_mel_bins != 128)
    return fail("unsupported num_mel_bins: " + std::to_string(config.num_mel_bins));
  auto filters = mel_filters(static_cast<int>(config.num_mel_bins));
  QM_TRY(auto weights, prefixed("map safetensors: ", safetensors::File::open(dir / "model.safetensors")));
  QM_TRY(auto whisper, prefixed("load whisper: ", WhisperModel::build(weights, config, compute_threads())));
  return SttEngine{std::string(model), std::move(whisper), std::move(tokenizer), config, std::move(filters)};
}

Result<std::string> transcribe_samples(SttEngine& engine, std::span<const float> samples, std::string_view language) {
  // One 30-second window: longer audio is cut, shorter padded with silence.
  std::vector<float> window(static_cast<size_t>(kChunkSamples), 0.0f);
  std::copy_n(samples.begin(), std::min<size_t>(samples.size(), window.size()), window.begin());
  const int bins = static_cast<int>(engine.config.num_mel_bins);
  auto mel = log_mel_spectrogram(window, engine.mel_filters, bins);
  QM_TRY_VOID(prefixed("encoder: ", engine.model->encode(mel, static_cast<int64_t>(mel.size()) / bins)));

  std::string language_token = "<|" + std::string(language) + "|>";
  int32_t ids[5];
  const std::string names[5] = {"<|startoftranscript|>", "<|endoftext|>", "<|transcribe|>", "<|notimestamps|>", language_token};
  for (size_t i = 0; i < 5; ++i) {
    auto id = engine.tokenizer.token_to_id(names[i]);
    if (!id) return fail("tokenizer is missing token " + names[i]);
    ids[i] = *id;
  }
  const int32_t end_of_text = ids[1];
  std::vector<int32_t> tokens = {ids[0], ids[4], ids[2], ids[3]};
  const size_t prompt = tokens.size();

  const int64_t limit = engine.config.max_target_positions / 2;
  engine.model->reset_decoder();
  // The decoder keeps its keys and values, so each step feeds only what it has not seen yet.
  size_t fed = 0;
  for (int64_t step = 0; step < limit; ++step) {
    QM_TRY(auto logits, prefixed("decoder: ", engine.model->decode(std::span(tokens).subspan(fed))));
    fed = tokens.size();
    auto best = std::max_element(logits.begin(), logits.end());
    auto next = static_cast<int32_t>(best - logits.begin());
    if (next == end_of_text) break;
    tokens.push_back(next);
  }
  std::string text = engine.tokenizer.decode(std::span(tokens).subspan(prompt), true);
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = text.size();
  while (b < e && space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

}  // namespace qm::local_stt
