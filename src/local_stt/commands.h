// The speech-recognition command:
//   "local_stt_transcribe" (task) -> local_stt_transcribe(app, payload)   the transcript
// The body holds the samples (raw little-endian 32-bit floats, or a JSON array of their bytes);
// header "x-model" names the model, optional header "x-language" the language (default "en").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "local_ai/download/downloader.h"
#include "shell/types.h"

namespace qm::shell {
class App;
class PathResolver;
}  // namespace qm::shell

namespace qm::local_stt {

struct LocalSttState;

// The request's parts, read in the order their failures are reported.
struct TranscribeRequest {
  std::vector<float> samples;
  std::string model;
  std::optional<std::string> language;
};
Result<TranscribeRequest> read_transcribe_request(const shell::Payload& payload);

// Blocking: takes the engine lock, loads the model when another (or none) is loaded, transcribes.
Result<std::string> transcribe_blocking(LocalSttState& state, const shell::PathResolver& paths, std::string_view model,
                                        std::optional<std::string_view> language, std::span<const float> samples);

// The whole command on a state and paths (tests call this one).
Result<std::string> transcribe_request(LocalSttState& state, const shell::PathResolver& paths,
                                       const shell::Payload& payload);
// Blocking: run it as a task.
Result<std::string> local_stt_transcribe(shell::App& app, const shell::Payload& payload);

// "local_stt_download_file" (task): one file of a model into its folder; a model the user added
// ("custom-" id) may come from another host, with that host's token.
Status local_stt_download_file(const shell::PathResolver& paths, local_ai::download::DownloadRegistry& registry,
                               std::string_view model, const local_ai::download::DownloadSpec& spec,
                               const local_ai::download::DlChannel& on_event,
                               const local_ai::download::DownloadSettings& settings =
                                   local_ai::download::default_download_settings());

}  // namespace qm::local_stt
