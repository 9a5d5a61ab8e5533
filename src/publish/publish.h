// Captions and pictures the page writes beside a video the user saved: the file's bytes arrive as
// a raw request, the video's path and the new file's name in percent-encoded headers. The video
// must be one the page's file-system scope allows; the new file goes into the video's folder under
// the first free name and never replaces anything there.
//
//   "publish_write_beside" (task, raw) -> publish_write_beside(app, payload)   the name written
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/types.h"

namespace qm::shell {
class App;
}

namespace qm::publish {

namespace fs = std::filesystem;

// The file's bytes: 1 to 64 MiB.
inline constexpr std::size_t kMaxFileBytes = 67'108'864;
// A new file's name: 1 to 200 bytes of UTF-8.
inline constexpr std::size_t kMaxNameBytes = 200;
// The name itself and its numbered variants "(2)" to "(100)".
inline constexpr int kMaxCandidates = 100;

inline constexpr std::string_view kVideoHeader = "x-video";
inline constexpr std::string_view kNameHeader = "x-name";

struct Target {
  fs::path folder;
  std::string name;
};

// Whether the path's extension is a video the page saves (mp4, webm, mov, m4v, mkv).
bool is_video_kind(const fs::path& path);
// Whether the path's extension is a caption or a picture (srt, vtt, jpg, jpeg, png).
bool is_beside_kind(const fs::path& path);

// The header's value strictly percent-decoded; it must hold only printable ASCII and tabs, every
// '%' must start a two-digit hexadecimal escape, and the result must be UTF-8. Any failure is
// "missing " and the header's name.
Result<std::string> header_text(const shell::Headers& headers, std::string_view name);

// The names tried in order: the name, then "stem (n).ext" for n = 2 to 100.
std::vector<std::string> candidate_names(std::string_view name);

// The video's folder and the new file's name, once the video is a chosen, existing video and the
// name a plain caption or picture name.
Result<Target> check_publish_target(const std::string& video, const std::string& name, const shell::App& app);

// Creates the first free candidate in `folder` (one create-new step each, so two writers never
// share a file) and writes the bytes into it; a failed write removes the file. The name written.
Result<std::string> write_beside_video(const fs::path& folder, std::string_view name, std::string_view bytes);

// The command body: checks the payload, its headers and the target in that order, then writes.
Result<std::string> publish_write_beside(const shell::App& app, const shell::Payload& payload);

}  // namespace qm::publish
