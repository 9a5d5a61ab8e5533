// Speech recognition in process: a Whisper model folder ("config.json", "tokenizer.json",
// "model.safetensors" under the models folder's "stt" sub-folder) loaded into an engine that
// transcribes 16 kHz mono audio by greedy decoding, 30 seconds at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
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

// The memory the engine of a model folder will hold (whisper_memory_estimate of its files).
Result<uint64_t> stt_memory_estimate(const std::filesystem::path& dir);

Result<SttEngine> load_whisper(const shell::PathResolver& paths, std::string_view model);

// The threads a newly loaded model computes with; 0 (the default) means one per hardware thread.
void set_stt_threads(int threads);

// A vocabulary this large holds the language and task tokens: the model is multilingual.
inline constexpr int64_t kMultilingualVocab = 51865;
bool whisper_multilingual(const WhisperConfig& config);

// The longest audio a transcription takes: two hours.
inline constexpr size_t kMaxAudioSamples = size_t{2} * 3600 * 16000;
// "the audio is longer than 2 hours: split it into shorter recordings" past kMaxAudioSamples.
Status check_audio_length(size_t samples);

// One timestamp token step: 20 ms.
inline constexpr size_t kSamplesPerTimestamp = 320;
// The first timestamp of a window is at most one second (50 steps).
inline constexpr size_t kMaxInitialTimestamp = 50;

// How far the next window starts after one decoded with timestamps (the sampled tokens, timestamps
// from `timestamp_begin` on) that covered `window` samples: to the last complete pair of timestamps;
// the whole window when the tokens end on a single timestamp, hold no pair, or have no timestamps.
size_t window_advance(std::span<const int32_t> tokens, std::optional<int32_t> timestamp_begin, size_t window);

// The decoder's prompt as the model's own rules give it: the start of the transcript; for a
// multilingual model the language token (`language`, or the likeliest language of the encoded
// window when none is given) and the task "transcribe"; then "<|notimestamps|>" unless `timestamps`.
// An English-only model takes no language or task token (a language asked for is not used).
Result<std::vector<int32_t>> whisper_prompt(SttEngine& engine, std::optional<std::string_view> language,
                                            bool timestamps);
// The code ("de") of the language a multilingual model hears in the first 30 seconds.
Result<std::string> detect_language(SttEngine& engine, std::span<const float> samples);

// The transcript of `samples` in `language` (a Whisper language code; found by the model when
// absent). Up to 30 seconds are one window decoded without timestamps; longer audio is transcribed
// window after window, each starting where the timestamps of the one before say its last whole
// segment ended, and the texts are joined.
Result<std::string> transcribe_samples(SttEngine& engine, std::span<const float> samples,
                                       std::optional<std::string_view> language);

}  // namespace qm::local_stt
