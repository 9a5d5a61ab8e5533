// Image and video generation by the image helper "quillmoor-sd": the request's checks, the files the
// job writes into the work folder, the helper's argument list, and the run itself.
#pragma once

#include <cstdint>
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

inline constexpr std::string_view kSdHelper = "quillmoor-sd";
inline constexpr size_t kMaxLoras = 4;
inline constexpr size_t kMaxRefImages = 10;
inline constexpr size_t kMaxPictureBytes = 40 * 1024 * 1024;

// Decodes the base64 picture, names it "<base>.png|jpg|webp" after its content, writes it into
// `work` and gives its path.
Result<std::filesystem::path> write_picture(const std::filesystem::path& work, std::string_view base,
                                            std::string_view base64);

// The shortest text of a finite value within -1000..1000, or "<name> is out of range".
Result<std::string> checked_float_value(float value, std::string_view name);

// "<model id>/<file>", relative to the "media" folder of the models root.
Result<std::string> check_lora_use(const LoraUse& lora);

void push_flag_value(std::vector<std::string>& args, std::string_view flag, std::string value);

// The helper's argument list; writes the prompt files and pictures into `work` on the way.
Result<std::vector<std::string>> build_media_args(const MediaRequest& request, const std::filesystem::path& model_dir,
                                                  const std::filesystem::path& media_root,
                                                  const std::filesystem::path& work);

// "local_media_generate" (task, on a blocking worker): runs the helper and gives the bytes of
// "out.png" or "out.webm".
Result<std::string> run_image_video_job(const shell::PathResolver& paths, LocalMediaState& state,
                                        const MediaRequest& request, const job_process::ChannelSend& on_event,
                                        const std::optional<std::string>& job_id);

}  // namespace qm::local_media
