/*
 * Serves a speak request from model id to WAV bytes. The task holds the engine slot's lock while
 * it makes the slot hold the requested model, then passes text and description through the shared
 * tokenizer, the network, the codec and the WAV writer. The slot and its residency entry move
 * together: the entry is acquired before a load, touched after speaking, and forgotten when this
 * code drops an engine or a load fails.
 */
#include "local_tts/speak.h"

#include <algorithm>

#include "core/atomic_file.h"
#include "core/log.h"
#include "engine_models/families.h"
#include "engine_models/model_id.h"
#include "hf_tokenizer/tokenizer.h"
#include "local_ai/residency/residency.h"
#include "local_ai/store/model_store.h"
#include "local_tts/parler.h"
#include "local_tts/wav.h"

namespace qm::local_tts {

namespace residency = local_ai::residency;
using residency::ResidencySlot;

// The loaded model: what "config.json" says, the tokenizer and the network with its weights.
struct ParlerTts {
  ParlerConfig config;
  hf_tokenizer::Tokenizer tokenizer;
  std::unique_ptr<ParlerNetwork> network;
};

// The id becomes a folder name, so it is checked before a path is built from it. Downloads and
// loading both resolve the folder here.
Result<std::filesystem::path> tts_model_dir(const shell::PathResolver& paths, std::string_view model) {
  QM_TRY_VOID(engine_models::check_model_id(model, "tts"));
  QM_TRY(std::filesystem::path root, local_ai::models_dir_for(paths, kModelsSubdir));
  return root / std::string(model);
}

Status local_tts_download_file(const shell::PathResolver& paths, local_ai::download::DownloadRegistry& registry,
                               std::string_view model, const local_ai::download::DownloadSpec& spec,
                               const local_ai::download::DlChannel& on_event,
                               const local_ai::download::DownloadSettings& settings) {
  return engine_models::download_engine_file(
      model, "tts", "create tts model dir: ", [&] { return tts_model_dir(paths, model); }, registry, spec, on_event,
      settings);
}

uint32_t tts_step_budget(std::string_view text, std::optional<uint64_t> max_steps) {
  uint64_t chars = 0;
  // UTF-8 continuation bytes start with the bits 10 and are skipped, so a two-byte letter counts
  // once.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  // 5 characters give 9 * 5 + 48 = 93, raised to 128; 100 give 948; from 662 on the result stays
  // at 6000.
  const uint64_t budget = std::clamp<uint64_t>(9 * chars + 48, 128, 6000);
  if (!max_steps) return static_cast<uint32_t>(budget);
  // The request's limit is clamped separately, so it can go below the floor of 128: against a
  // budget of 948, a limit of 10 becomes 64 and wins, while 5000 leaves 948.
  return static_cast<uint32_t>(std::min(budget, std::clamp<uint64_t>(*max_steps, 64, 6000)));
}

Result<TtsEngine> load_parler_tts(const shell::PathResolver& paths, std::string_view model) {
  QM_TRY(std::filesystem::path folder, tts_model_dir(paths, model));
  auto text = read_file(folder / "config.json");
  if (!text) return fail("read config.json: " + text.message());
  auto config = parse_parler_config(*text);
  if (!config) return fail("parse config.json: " + config.message());
  auto tokenizer = hf_tokenizer::Tokenizer::load(folder / "tokenizer.json");
  if (!tokenizer) return fail("load tokenizer.json: " + tokenizer.message());
  auto weights = nn::Weights::open(folder / "model.safetensors");
  if (!weights) return fail("map safetensors: " + weights.message());
  // The build reads the config by reference, so the config is moved into the engine only after
  // this call.
  auto network = ParlerNetwork::build(*config, std::move(weights.value()));
  if (!network) return fail("build parler: " + network.message());
  auto parler = std::make_shared<const ParlerTts>(
      ParlerTts{std::move(config.value()), std::move(tokenizer.value()), std::move(network.value())});
  return TtsEngine{std::string(model), std::move(parler)};
}

Result<std::vector<int32_t>> text_token_tensor(const hf_tokenizer::Tokenizer& tokenizer, std::string_view text) {
  auto ids = tokenizer.encode(text, true);
  if (!ids) return fail("tokenize: " + ids.message());
  // Exactly 2048 tokens pass. The check comes before the encoder, whose bias table grows with the
  // square of the count.
  if (ids->size() > kMaxTextTokens)
    return fail("tokenize: the text is " + std::to_string(ids->size()) + " tokens long, more than the " +
                std::to_string(kMaxTextTokens) + " the engine takes");
  return ids;
}

Result<std::string> speak_text(const TtsEngine& engine, std::string_view text, std::string_view description,
                               uint32_t steps, uint64_t seed) {
  const ParlerTts& parler = *engine.parler;
  QM_TRY(std::vector<int32_t> prompt, text_token_tensor(parler.tokenizer, text));
  QM_TRY(std::vector<int32_t> voice, text_token_tensor(parler.tokenizer, description));
  // A new sampler per call makes the draws depend on the seed, not on earlier requests.
  TopPSampler sampler(seed);
  auto codes = parler.network->generate(prompt, voice, sampler, steps);
  if (!codes) return fail("generate: " + codes.message());
  auto samples = parler.network->codec().decode(*codes);
  if (!samples) return fail("decode codes: " + samples.message());
  return write_wav_f32(*samples, parler.config.audio_encoder.sampling_rate);
}

Result<std::string> tts_speak_task(const shell::PathResolver& paths, LocalTtsState& state, const SpeakRequest& request) {
  // Checked before the lock, so a malformed id fails without waiting for a running request or
  // dropping the loaded model.
  QM_TRY_VOID(engine_models::check_model_id(request.model, "tts"));
  QM_TRY(auto slot, state.engine.lock());
  std::optional<TtsEngine>& engine = *slot;
  if (!engine || engine->model_id != request.model) {
    if (engine) {
      // The old engine is released before room for the new one is acquired. If a later step fails,
      // the slot stays empty and the next request has to load again.
      engine.reset();
      residency::residency_forget(ResidencySlot::text_to_speech);
    }
    QM_TRY(std::filesystem::path folder, tts_model_dir(paths, request.model));
    const uint64_t estimate =
        residency::estimate_model_bytes(folder, {"config.json", "model.safetensors", "tokenizer.json"});
    // The unloader captures a pointer to the slot, not the guard held here, so `state` must
    // outlive it.
    Guarded<std::optional<TtsEngine>>* guarded = &state.engine;
    QM_TRY_VOID(residency::residency_acquire(
        ResidencySlot::text_to_speech, estimate,
        residency::try_lock_unloader<std::optional<TtsEngine>>([guarded] { return guarded; },
                                                               [](std::optional<TtsEngine>& e) { e.reset(); })));
    auto loaded = load_parler_tts(paths, request.model);
    if (!loaded) {
      residency::residency_forget(ResidencySlot::text_to_speech);
      return std::move(loaded).error();
    }
    engine = std::move(loaded.value());
    log::info(kLogTarget, "local-tts: loaded {}", request.model);
  }
  const uint32_t steps = tts_step_budget(request.text, request.max_steps);
  const std::string description = request.description.value_or(std::string(kDefaultDescription));
  auto wav = speak_text(*engine, request.text, description, steps, request.seed.value_or(0));
  // Recorded even when speaking failed: an error in `wav` is returned afterwards and the engine
  // stays loaded.
  residency::residency_touch(ResidencySlot::text_to_speech);
  return wav;
}

}  // namespace qm::local_tts
