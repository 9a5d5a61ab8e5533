// Speech recognition in process: a Whisper model folder ("config.json", "tokenizer.json",
// "model.safetensors" under the models folder's "stt" sub-folder) loaded into an engine that
// transcribes one 30-second window of 16 kHz mono audio by greedy decoding.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "hf_tokenizer/tokenizer.h"
#include "local_stt/whisper.h"

namespace qm::shell {
class PathResolver;
}

namespace qm::local_stt {

// Every member cleans up after itself inline, so the state that holds an engine links without this
// module.
struct SttEngine {
  std::string model_id;
  WhisperHandle model;
  hf_tokenizer::Tokenizer tokenizer;
  WhisperConfig config;
  std::vector<float> mel_filters;  // num_mel_bins rows of 201
};

// The files a model folder must hold.
inline constexpr const char* kSttModelFiles[] = {"config.json", "tokenizer.json", "model.safetensors"};

// The folder of a model: the models folder's "stt" sub-folder joined with the checked id.
Result<std::filesystem::path> stt_model_dir(const shell::PathResolver& paths, std::string_view model);

// One float per 4 little-endian bytes, or "the samples are not whole 4-byte floats".
Result<std::vector<float>> samples_from_bytes(std::string_view bytes);

Result<SttEngine> load_whisper(const shell::PathResolver& paths, std::string_view model);

// The threads a newly loaded model computes with; 0 (the default) means one per hardware thread.
void set_stt_threads(int threads);

// The transcript of the first 30 seconds of `samples` in `language` (a Whisper language code).
Result<std::string> transcribe_samples(SttEngine& engine, std::span<const float> samples, std::string_view language);

}  // namespace qm::local_stt
