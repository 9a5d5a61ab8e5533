#include "local_stt/engine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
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

Result<uint64_t> stt_memory_estimate(const std::filesystem::path& dir) {
  QM_TRY(auto config_text, read_file(dir / "config.json"));
  QM_TRY(auto config, parse_whisper_config(config_text));
  QM_TRY(auto weights, safetensors::File::open(dir / "model.safetensors"));
  return whisper_memory_estimate(config, whisper_weight_bytes(weights));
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

Status check_audio_length(size_t samples) {
  if (samples > kMaxAudioSamples)
    return fail("the audio is longer than " + std::to_string(kMaxAudioSamples / kSampleRate / 3600) +
                " hours: split it into shorter recordings");
  return ok();
}

size_t window_advance(std::span<const int32_t> tokens, std::optional<int32_t> timestamp_begin, size_t window) {
  if (!timestamp_begin) return window;
  const auto is_time = [&](size_t i) { return tokens[i] >= *timestamp_begin; };
  const size_t n = tokens.size();
  // A window that ends on a single timestamp ran to its end: the next window starts after it.
  if (n >= 2 && !is_time(n - 2) && is_time(n - 1)) return window;
  // Otherwise the next window starts at the last complete pair of timestamps (the end of the last
  // whole segment), so speech cut by the window's edge is heard again in full.
  for (size_t i = n; i-- > 1;) {
    if (is_time(i) && is_time(i - 1)) {
      const auto position = static_cast<size_t>(tokens[i - 1] - *timestamp_begin);
      const size_t advance = position * kSamplesPerTimestamp;
      return advance == 0 ? window : std::min(advance, window);
    }
  }
  return window;
}

namespace {

struct Specials {
  int32_t sot = 0, eot = 0, transcribe = 0, notimestamps = 0;
  std::optional<int32_t> timestamp_begin;  // "<|0.00|>"
};

Result<int32_t> special(const SttEngine& engine, const std::string& name) {
  auto id = engine.tokenizer.token_to_id(name);
  if (!id) return fail("tokenizer is missing token " + name);
  return *id;
}

Result<Specials> specials(const SttEngine& engine) {
  Specials s;
  QM_TRY(s.sot, special(engine, "<|startoftranscript|>"));
  QM_TRY(s.eot, special(engine, "<|endoftext|>"));
  QM_TRY(s.notimestamps, special(engine, "<|notimestamps|>"));
  if (whisper_multilingual(engine.config)) {
    QM_TRY(s.transcribe, special(engine, "<|transcribe|>"));
  }
  if (auto begin = engine.tokenizer.token_to_id("<|0.00|>"); begin && *begin < engine.config.vocab_size)
    s.timestamp_begin = *begin;
  return s;
}

bool is_language_token(std::string_view token) {
  if (!token.starts_with("<|") || !token.ends_with("|>")) return false;
  const std::string_view code = token.substr(2, token.size() - 4);
  if (code.size() < 2 || code.size() > 3) return false;
  return std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string trimmed(std::string text) {
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = text.size();
  while (b < e && space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// The published decoder's timestamp rules, applied to the logits of the next token: timestamps come
// in pairs and never go back, the first token is a timestamp of at most one second, and a timestamp
// is forced when all of them together are likelier than any single text token.
void apply_timestamp_rules(std::vector<float>& logits, std::span<const int32_t> sampled, const Specials& s) {
  const auto begin = static_cast<size_t>(*s.timestamp_begin);
  const auto eot = static_cast<size_t>(s.eot);
  logits[static_cast<size_t>(s.notimestamps)] = -INFINITY;
  const size_t n = sampled.size();
  const bool last_time = n >= 1 && sampled[n - 1] >= *s.timestamp_begin;
  const bool penultimate_time = n < 2 || sampled[n - 2] >= *s.timestamp_begin;
  if (last_time) {
    if (penultimate_time) {
      for (size_t i = begin; i < logits.size(); ++i) logits[i] = -INFINITY;
    } else {
      for (size_t i = 0; i < eot; ++i) logits[i] = -INFINITY;
    }
  }
  for (size_t i = n; i-- > 0;) {
    if (sampled[i] < *s.timestamp_begin) continue;
    auto last = static_cast<size_t>(sampled[i]);
    if (!(last_time && !penultimate_time)) ++last;
    for (size_t t = begin; t < last && t < logits.size(); ++t) logits[t] = -INFINITY;
    break;
  }
  if (n == 0) {
    for (size_t i = 0; i < begin; ++i) logits[i] = -INFINITY;
    for (size_t t = begin + kMaxInitialTimestamp + 1; t < logits.size(); ++t) logits[t] = -INFINITY;
  }
  // log-softmax pieces: the timestamps' total mass against the best text token
  float top = -INFINITY;
  for (float v : logits) top = std::max(top, v);
  if (!std::isfinite(top)) return;
  double time_mass = 0;
  for (size_t t = begin; t < logits.size(); ++t) time_mass += std::exp(static_cast<double>(logits[t] - top));
  float best_text = -INFINITY;
  for (size_t i = 0; i < begin; ++i) best_text = std::max(best_text, logits[i]);
  if (time_mass > 0 && std::log(time_mass) > static_cast<double>(best_text - top))
    for (size_t i = 0; i < begin; ++i) logits[i] = -INFINITY;
}

// Greedy decoding of the encoded window after `prompt`: the sampled tokens, up to the end of text (not
// included) or half the decoder's positions.
Result<std::vector<int32_t>> decode_window(SttEngine& engine, const std::vector<int32_t>& prompt, const Specials& s,
                                           bool timestamps) {
  const int64_t limit = engine.config.max_target_positions / 2;
  engine.model->reset_decoder();
  std::vector<int32_t> sampled;
  // The decoder keeps its keys and values, so each step feeds only what it has not seen yet.
  std::vector<int32_t> feed = prompt;
  std::vector<float> logits;
  for (int64_t step = 0; step < limit && static_cast<int64_t>(prompt.size() + sampled.size()) <
                                           engine.config.max_target_positions; ++step) {
    if (auto st = engine.model->decode(feed, logits); !st.ok()) return fail("decoder: " + st.message());
    if (timestamps) apply_timestamp_rules(logits, sampled, s);
    auto best = std::max_element(logits.begin(), logits.end());
    auto next = static_cast<int32_t>(best - logits.begin());
    if (next == s.eot) break;
    sampled.push_back(next);
    feed = {next};
  }
  return sampled;
}

Status encode_window(SttEngine& engine, std::span<const float> samples, size_t from) {
  std::vector<float> window(static_cast<size_t>(kChunkSamples), 0.0f);
  if (from < samples.size())
    std::copy_n(samples.begin() + static_cast<ptrdiff_t>(from), std::min<size_t>(samples.size() - from, window.size()),
                window.begin());
  const int bins = static_cast<int>(engine.config.num_mel_bins);
  // The spectrogram takes no more threads than the network is given.
  auto mel = log_mel_spectrogram(window, engine.mel_filters, bins, engine.model->threads());
  if (!std::all_of(mel.begin(), mel.end(), [](float x) { return std::isfinite(x); }))
    return fail("the audio is too loud to transcribe: its samples should lie between -1 and 1");
  return prefixed("encoder: ", engine.model->encode(mel, static_cast<int64_t>(mel.size()) / bins));
}

// The language token the model finds likeliest right after the start of the transcript, of the
// language tokens that follow it in the vocabulary.
Result<int32_t> detect_language_token(SttEngine& engine, const Specials& s) {
  engine.model->reset_decoder();
  QM_TRY(auto logits, prefixed("decoder: ", engine.model->decode(std::vector<int32_t>{s.sot})));
  std::optional<int32_t> best;
  for (int32_t id = s.sot + 1; id < static_cast<int32_t>(logits.size()); ++id) {
    auto token = engine.tokenizer.id_to_token(id);
    if (!token || !is_language_token(*token)) break;
    if (!best || logits[static_cast<size_t>(id)] > logits[static_cast<size_t>(*best)]) best = id;
  }
  if (!best) return fail("the model names no languages to choose from");
  return *best;
}

}  // namespace

bool whisper_multilingual(const WhisperConfig& config) { return config.vocab_size >= kMultilingualVocab; }

Result<std::string> detect_language(SttEngine& engine, std::span<const float> samples) {
  QM_TRY(Specials s, specials(engine));
  QM_TRY_VOID(encode_window(engine, samples, 0));
  QM_TRY(int32_t id, detect_language_token(engine, s));
  const std::string token = engine.tokenizer.id_to_token(id).value_or("");
  return token.substr(2, token.size() - 4);
}

Result<std::vector<int32_t>> whisper_prompt(SttEngine& engine, std::optional<std::string_view> language,
                                            bool timestamps) {
  QM_TRY(Specials s, specials(engine));
  std::vector<int32_t> prompt = {s.sot};
  if (whisper_multilingual(engine.config)) {
    if (language) {
      QM_TRY(int32_t id, special(engine, "<|" + std::string(*language) + "|>"));
      prompt.push_back(id);
    } else {
      QM_TRY(int32_t id, detect_language_token(engine, s));
      prompt.push_back(id);
    }
    prompt.push_back(s.transcribe);
  }
  if (!timestamps) prompt.push_back(s.notimestamps);
  return prompt;
}

Result<std::string> transcribe_samples(SttEngine& engine, std::span<const float> samples,
                                       std::optional<std::string_view> language) {
  QM_TRY_VOID(check_audio_length(samples.size()));
  // A NaN or an infinity would reach the logits and be read out as invented text.
  if (!std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); }))
    return fail("the samples are not all finite numbers");
  QM_TRY(Specials s, specials(engine));
  // Up to 30 seconds: one window without timestamps. Longer audio goes window after window, and the
  // timestamps the model writes tell where the next window starts.
  const bool long_form = samples.size() > static_cast<size_t>(kChunkSamples);
  const bool timestamps = long_form && s.timestamp_begin.has_value();
  std::vector<int32_t> prompt;
  std::vector<int32_t> text;
  size_t seek = 0;
  do {
    QM_TRY_VOID(encode_window(engine, samples, seek));
    if (prompt.empty()) {
      // The language is found once, on the first window.
      QM_TRY(prompt, whisper_prompt(engine, language, timestamps));
    }
    QM_TRY(auto tokens, decode_window(engine, prompt, s, timestamps));
    for (int32_t t : tokens)
      if (!s.timestamp_begin || t < *s.timestamp_begin) text.push_back(t);
    const size_t window = std::min(samples.size() - seek, static_cast<size_t>(kChunkSamples));
    seek += timestamps ? window_advance(tokens, s.timestamp_begin, window) : window;
  } while (seek < samples.size());
  return trimmed(engine.tokenizer.decode(text, true));
}

}  // namespace qm::local_stt
