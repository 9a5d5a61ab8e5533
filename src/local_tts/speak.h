// Speaking a text: the request, the model folder, loading a model into the engine slot, the step
// budget, and one request served from end to end into a WAV file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "local_ai/download/downloader.h"
#include "local_tts/local_tts_state.h"
#include "records/records.h"
#include "shell/paths.h"

namespace qm::hf_tokenizer {
class Tokenizer;
}

namespace qm::local_tts {

inline constexpr std::string_view kLogTarget = "quill_moor_lib::local_tts";
inline constexpr std::string_view kModelsSubdir = "tts";
inline constexpr std::string_view kDefaultDescription =
    "A clear, natural voice reads calmly and clearly at a moderate pace.";

// The argument "request" of "local_tts_speak".
struct SpeakRequest {
  std::string model;
  std::string text;
  std::optional<std::string> description;
  std::optional<rec::Usize> max_steps;
  std::optional<uint64_t> seed;

  bool operator==(const SpeakRequest&) const = default;
  static auto describe() {
    using R = SpeakRequest;
    return rec::record<R>("SpeakRequest", rec::field("model", &R::model), rec::field("text", &R::text),
                          rec::field("description", &R::description), rec::field("maxSteps", &R::max_steps),
                          rec::field("seed", &R::seed));
  }
};

// The model's folder: the models folder's "tts" sub-folder, then the id (checked first: "invalid tts
// model id: <id>"). Errors of the models folder come back unchanged.
Result<std::filesystem::path> tts_model_dir(const shell::PathResolver& paths, std::string_view model);

// "local_tts_download_file" (task): one file of a model into its folder; a model the user added
// ("custom-" id) may come from another host, with that host's token.
Status local_tts_download_file(const shell::PathResolver& paths, local_ai::download::DownloadRegistry& registry,
                               std::string_view model, const local_ai::download::DownloadSpec& spec,
                               const local_ai::download::DlChannel& on_event,
                               const local_ai::download::DownloadSettings& settings =
                                   local_ai::download::default_download_settings());

// The decoding step limit: 9 per character (Unicode scalar value) plus 48, within 128..6000; a given
// `max_steps`, itself held within 64..6000, can only lower it.
uint32_t tts_step_budget(std::string_view text, std::optional<uint64_t> max_steps);

// Loads "config.json", "tokenizer.json" and "model.safetensors" of the model into an engine.
Result<TtsEngine> load_parler_tts(const shell::PathResolver& paths, std::string_view model);

// The most tokens a text or a description may have. The text encoder attends over the whole description
// at once and every decoding step reads the whole text, so time and memory grow with the square of the
// length; the step budget never speaks more than about 700 characters, far fewer tokens than this.
inline constexpr size_t kMaxTextTokens = 2048;

// The token ids of a string, the tokenizer's special tokens added; more than kMaxTextTokens fail with
// "the text is <n> tokens long, more than the 2048 the engine takes".
Result<std::vector<int32_t>> text_token_tensor(const hf_tokenizer::Tokenizer& tokenizer, std::string_view text);

// Speaks `text` in the voice `description` asks for, at most `steps` decoding steps, sampling seeded
// with `seed`; the bytes of a mono WAV file of 32-bit float samples at the codec's rate.
Result<std::string> speak_text(const TtsEngine& engine, std::string_view text, std::string_view description,
                               uint32_t steps, uint64_t seed);

// "local_tts_speak" (task, on a blocking worker): loads the model unless the slot holds it, speaks,
// and gives the WAV bytes. The engine lock is held throughout.
Result<std::string> tts_speak_task(const shell::PathResolver& paths, LocalTtsState& state, const SpeakRequest& request);

}  // namespace qm::local_tts
