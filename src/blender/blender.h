// Blender, the user's own copy.
//
// Finding it and reading its version, converting a Blender scene or an animation cache (Alembic,
// USD) to GLB with Blender in background mode, and opening a scene the page prepared in Blender
// with its window. The checking children (the version check, a conversion) run on the calling
// blocking worker, bounded by their own time limits, and are not tracked: they end on their own or
// are stopped at the limit. Blender opened with its window is started detached and outlives us.
//
//   "blender_info"    (task)      -> blender_info()                   optional BlenderStatus
//   "blender_convert" (task, raw) -> blender_convert(payload)         GLB bytes (raw reply)
//   "blender_open"    (task)      -> blender_open(paths, payload)     scene folder path (text)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/records.h"
#include "shell/paths.h"
#include "shell/types.h"

namespace qm::blender {

namespace fs = std::filesystem;

// The reply of "blender_info": what Blender prints after "Blender " on its first version line.
struct BlenderStatus {
  std::string version;

  bool operator==(const BlenderStatus&) const = default;
  static auto describe() {
    using R = BlenderStatus;
    return rec::record<R>("BlenderStatus", rec::field("version", &R::version));
  }
};

struct FoundBlender {
  fs::path path;
  std::string version;
};

// ---- Finding Blender -------------------------------------------------------------------------

// How long one "--version" check may take before the candidate is stopped and skipped.
inline constexpr std::chrono::milliseconds kVersionLimit{30'000};

// Where candidates are looked for, in this order; empty members add nothing.
struct CandidateRoots {
  std::string path_env;           // PATH: "blender" in each absolute folder, in order
  std::vector<fs::path> fixed;    // programs at known places
  fs::path opt_root;              // its "blender*" entries, names in descending order, each + "blender"
  std::vector<fs::path> after_opt;  // programs at known places, tried last
};
// The roots of this machine: PATH, /usr/local/bin, /usr/bin, /opt, then ~/.local/bin, the flatpak
// exports of the user and of the system, and the snap folder.
// The candidate executables in the order they are tried, without repeats.
std::vector<fs::path> blender_candidates(const CandidateRoots& roots);

// The first candidate that is an existing file and answers "--version" with a first line that
// begins with "Blender ", with the rest of that line; none when no candidate does.
std::optional<FoundBlender> blender_version_probe(const std::vector<fs::path>& candidates,
                                                  std::chrono::milliseconds limit = kVersionLimit);
std::optional<FoundBlender> find_blender();

// ---- Conversion ------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kConvertLimit{300};
inline constexpr std::uint64_t kMaxGlbBytes = 268'435'456;

// The kind of file by the "x-source" header: nullopt inside means a Blender scene ("blend"),
// otherwise the cache extension. The outer optional is empty when the value is not a kind.
using SourceKind = std::optional<std::string>;
std::optional<SourceKind> source_kind(std::string_view header);

struct ConvertError {
  enum class Kind { no_start, too_slow, not_converted, too_large, other };
  Kind kind = Kind::other;
  std::string message;
  // What the page sees.
  std::string text() const;
};

// The GLB bytes Blender made from `bytes`, or why not. `cache_ext` is none for a Blender scene.
struct ConvertResult {
  std::optional<std::string> glb;
  std::optional<ConvertError> error;
};
ConvertResult blender_convert_file(const fs::path& blender, std::string_view bytes,
                                   const std::optional<std::string>& cache_ext,
                                   std::chrono::milliseconds limit, std::uint64_t max_bytes);

// The message of a failed conversion from Blender's log: the baker's own "QUILLMOOR_ERROR " line,
// or else the last 8 non-blank lines.
std::string conversion_failure_message(std::string_view log_bytes);

// ---- Opening a scene -------------------------------------------------------------------------

inline constexpr std::uint32_t kMaxSceneBytes = 536'870'912;
inline constexpr std::size_t kMaxSetupBytes = 8'388'608;
inline constexpr std::chrono::seconds kSceneSweepAge{259'200};

struct SceneRequest {
  std::string_view scene;
  std::string_view setup;
};
// The scene and set-up bytes of a "blender_open" body (views into `body`).
Result<SceneRequest> split_scene_request(std::string_view body);

// Checks the request, writes the scene folder below `folder` (sweeping old ones) and starts
// Blender on the set-up script. The scene folder's path, or the failure text.
Result<fs::path> blender_open_scene(const fs::path& blender, const fs::path& folder, std::string_view scene,
                                    std::string_view setup);

// ---- Embedded programs -----------------------------------------------------------------------

std::string_view scene_export_script();
std::string_view cache_bake_script();
std::string_view setup_prelude();
std::string_view setup_common();

// ---- Command bodies --------------------------------------------------------------------------

std::optional<BlenderStatus> blender_info();

// The request of "blender_convert": raw bytes and the kind from "x-source".
struct ConvertRequest {
  std::string_view bytes;
  SourceKind kind;
};
Result<ConvertRequest> read_convert_request(const shell::Payload& payload);
Result<std::string> blender_convert(const shell::Payload& payload);

Result<std::string> blender_open(const shell::PathResolver& paths, const shell::Payload& payload);

}  // namespace qm::blender
