#include "local_stt/commands.h"

#include <exception>

#include "core/guarded.h"
#include "engine_models/families.h"
#include "engine_models/model_id.h"
#include "local_stt/engine.h"
#include "local_ai/residency/residency.h"
#include "local_stt/local_stt_state.h"
#include "shell/app.h"

namespace qm::local_stt {

namespace {

namespace residency = local_ai::residency;
constexpr auto kSlot = residency::ResidencySlot::speech_to_text;

// A header counts only when every byte of its value is a tab or printable ASCII.
std::optional<std::string> plain_header(const shell::Headers& headers, std::string_view name) {
  auto value = shell::find_header(headers, name);
  if (!value) return std::nullopt;
  for (char c : *value)
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  return std::string(*value);
}

// The page's JSON form of the bytes; raw bodies are read in place.
Result<std::string> bytes_from_json(const nlohmann::json& json) {
  if (!json.is_array()) return fail("expected the samples' bytes");
  std::string bytes;
  bytes.reserve(json.size());
  for (const auto& v : json) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 255) return fail("expected the samples' bytes");
    bytes += static_cast<char>(v.get<int64_t>());
  }
  return bytes;
}

}  // namespace

Result<TranscribeRequest> read_transcribe_request(const shell::Payload& payload) {
  const auto* raw = std::get_if<shell::RawPayload>(&payload);
  std::string from_json;
  if (!raw) {
    QM_TRY(auto decoded, bytes_from_json(std::get<nlohmann::json>(payload)));
    from_json = std::move(decoded);
  }
  const std::string_view bytes = raw ? std::string_view(raw->bytes) : std::string_view(from_json);
  // Refused before the samples are copied: ten hours of audio would be gigabytes more.
  QM_TRY_VOID(check_audio_length(bytes.size() / sizeof(float)));
  QM_TRY(auto samples, samples_from_bytes(bytes));
  auto model = raw ? plain_header(raw->headers, "x-model") : std::nullopt;
  if (!model) return fail("no model given");
  return TranscribeRequest{std::move(samples), std::move(*model), raw ? plain_header(raw->headers, "x-language") : std::nullopt};
}

Result<std::string> transcribe_blocking(LocalSttState& state, const shell::PathResolver& paths, std::string_view model,
                                        std::optional<std::string_view> language, std::span<const float> samples) {
  QM_TRY_VOID(engine_models::check_model_id(model, "stt"));
  if (language) {
    for (char c : *language)
      if (c < 'a' || c > 'z') return fail("invalid language code: " + std::string(*language));
  }
  QM_TRY_VOID(check_audio_length(samples.size()));

  auto locked = state.engine.lock();
  if (!locked) return fail("stt engine poisoned");
  auto& slot = **locked;
  if (!slot || slot->model_id != model) {
    slot.reset();
    QM_TRY(auto dir, stt_model_dir(paths, model));
    std::vector<std::string> files(std::begin(kSttModelFiles), std::end(kSttModelFiles));
    // What the loaded engine will hold (its weight matrices as stored, its other weights widened to
    // 32 bits, its caches and working buffers), or the files' estimate when the folder cannot tell.
    uint64_t need = stt_memory_estimate(dir).value_or(residency::estimate_model_bytes(dir, files));
    auto unloader = residency::try_lock_unloader<std::optional<SttEngine>>(
        [&state] { return &state.engine; }, [](std::optional<SttEngine>& engine) { engine.reset(); });
    QM_TRY_VOID(residency::residency_acquire(kSlot, need, std::move(unloader)));
    auto loaded = load_whisper(paths, model);
    if (!loaded) {
      residency::residency_forget(kSlot);
      return std::move(loaded).error();
    }
    slot.emplace(std::move(loaded).value());
  }
  auto text = transcribe_samples(*slot, samples, language);
  // The registry counts what the engine really holds now, working buffers included.
  residency::residency_set_bytes(kSlot, slot->model->held_bytes());
  residency::residency_touch(kSlot);
  return text;
}

Result<std::string> transcribe_request(LocalSttState& state, const shell::PathResolver& paths,
                                       const shell::Payload& payload) {
  QM_TRY(auto request, read_transcribe_request(payload));
  // A failure that escapes as an exception ends this request alone (and poisons the engine lock if
  // it held it), never the process.
  try {
    std::optional<std::string_view> language;
    if (request.language) language = *request.language;
    return transcribe_blocking(state, paths, request.model, language, request.samples);
  } catch (const std::exception& e) {
    return fail(std::string("transcription stopped: ") + e.what());
  }
}

Result<std::string> local_stt_transcribe(shell::App& app, const shell::Payload& payload) {
  auto* state = app.state<LocalSttState>();
  if (!state) return fail("the speech-to-text state is not registered");
  return transcribe_request(*state, app.path(), payload);
}

Status local_stt_download_file(const shell::PathResolver& paths, local_ai::download::DownloadRegistry& registry,
                               std::string_view model, const local_ai::download::DownloadSpec& spec,
                               const local_ai::download::DlChannel& on_event,
                               const local_ai::download::DownloadSettings& settings) {
  return engine_models::download_engine_file(
      model, "stt", "create stt model dir: ", [&] { return stt_model_dir(paths, model); }, registry, spec, on_event,
      settings);
}

}  // namespace qm::local_stt
