// Music, speech and sounds by the audio helpers: each engine's request turned into one or two helper
// steps (arguments, request files, standard input), run in order, replying with the bytes of the
// WAV file the last step writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "job_process/progress.h"
#include "local_media/local_media_state.h"
#include "local_media/records.h"
#include "shell/paths.h"

namespace qm::local_media {

inline constexpr size_t kMaxAudioTextBytes = 20000;
inline constexpr size_t kMaxVoiceSampleBytes = 20 * 1024 * 1024;

// One helper run of an audio job.
struct HelperStep {
  std::string helper;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> input_file;  // becomes the helper's standard input

  bool operator==(const HelperStep&) const = default;
};

// The name messages use for a role ("AceLm", "SpeakerEncoder").
std::string_view audio_role_name(AudioRole role);

// The "file" of the first entry with that role, or "the model lists no <Name> file".
Result<std::string> audio_file_for_role(const std::vector<AudioFile>& files, AudioRole role);

// A value of 1 to 39 ASCII letters, digits, "-" or "_", or "invalid <what>: <value>".
Result<std::string> check_name_value(std::string_view value, std::string_view what);

// "seconds" or 10, raised to 1 and lowered to `maximum`; "length is out of range" when it is not
// above 0 or not finite.
Result<float> clamp_seconds(const AudioRequest& request, float maximum);

// Writes the text's bytes to `name` in `work` and gives the path ("write <name>: <error>").
Result<std::filesystem::path> write_work_file(const std::filesystem::path& work, std::string_view name,
                                              std::string_view text);

// Decodes the base64 WAV sample and writes it as "reference.wav" in `work`.
Result<std::filesystem::path> write_voice_reference(const std::filesystem::path& work, std::string_view base64);

// "song00.wav" for ace_step, "out.wav" for the others.
std::string_view audio_output_name(AudioEngine engine);

// The steps of the request; writes the request files into `work` on the way.
Result<std::vector<HelperStep>> build_audio_command(const AudioRequest& request, const std::filesystem::path& model_dir,
                                                    const std::filesystem::path& work);

// "local_media_audio_generate" (task, on a blocking worker): runs the steps and gives the WAV's bytes.
Result<std::string> run_audio_job(const shell::PathResolver& paths, LocalMediaState& state,
                                  const AudioRequest& request, const job_process::ChannelSend& on_event,
                                  const std::optional<std::string>& job_id);

}  // namespace qm::local_media
