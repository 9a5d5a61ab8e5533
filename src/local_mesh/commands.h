// On-device image-to-3D: the run from picture bytes to the TMSH blob, and the commands.
//
//   "local_mesh_generate"    (task)  -> local_mesh_generate(app, raw)     TMSH bytes (raw reply)
//   "local_mesh_cancel"      (main)  -> local_mesh_cancel(state)          null
//   "local_mesh_supported"   (main)  -> local_mesh_supported()            false
//   "local_mesh_model_ready" (main)  -> local_mesh_model_ready(paths)     bool
//   "local_mesh_download_file" (task) -> local_mesh_download_file(...)  null
//
// Progress goes to the page as the event "local-mesh-progress" with a `Progress` record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "local_ai/download/downloader.h"
#include "local_mesh/local_mesh_state.h"
#include "local_mesh/records.h"
#include "shell/paths.h"
#include "shell/types.h"

namespace qm::shell {
class App;
}

namespace qm::local_mesh {

inline constexpr std::string_view kProgressEvent = "local-mesh-progress";
inline constexpr size_t kMaxPictureBytes = 67'108'864;
inline constexpr uint64_t kDefaultResolution = 128;
inline constexpr uint32_t kMinResolution = 64;
inline constexpr uint32_t kMaxResolution = 256;
// A checkpoint of at most this many bytes is still downloading (or is not the model).
inline constexpr uint64_t kCheckpointIncompleteBytes = 1'677'246'741;
inline constexpr uint64_t kResidencyBytes = 5'177'246'742;

// "<models>/mesh/triposr" (created with its parents by the models folder) and its "model.ckpt".
Result<std::filesystem::path> mesh_model_dir(const shell::PathResolver& paths);
Result<std::filesystem::path> mesh_checkpoint_path(const shell::PathResolver& paths);
// True when the file's size can be read and is above kCheckpointIncompleteBytes.
bool mesh_checkpoint_complete(const std::filesystem::path& path);

// The header "x-resolution": an unsigned decimal with an optional "+"; 128 when absent or unreadable.
uint64_t read_resolution(const shell::Headers& headers);
// Limited to at most 256, then raised to at least 64.
uint32_t grid_resolution(uint64_t requested);

// Sends a progress event; the sink decides where it goes (the page, a test).
using ProgressSink = std::function<void(const Progress&)>;

// Everything one run reaches besides the picture.
struct MeshRunContext {
  shell::PathResolver paths;
  std::shared_ptr<LocalMeshState> state;
  ProgressSink emit;
};

// The whole run: checkpoint checks, picture, engine (loaded into the slot when empty, with the
// residency registry's consent), network, mesh, blob. Blocking; holds the engine lock from the
// network on.
Result<std::string> run_image_to_mesh(const MeshRunContext& context, std::string_view picture, uint64_t resolution);

// "local_mesh_generate": `raw` is null when the page sent keyed arguments. Blocking.
Result<std::string> local_mesh_generate(const MeshRunContext& context, const shell::RawPayload* raw);
Result<std::string> local_mesh_generate(shell::App& app, const shell::RawPayload* raw);
void local_mesh_cancel(LocalMeshState& state);
bool local_mesh_supported();
Result<bool> local_mesh_model_ready(const shell::PathResolver& paths);

// The checkpoint into the model folder. There is one model, always under the name "model.ckpt":
// any other name is refused before anything is created. Never a custom download, no token.
Status local_mesh_download_file(const shell::PathResolver& paths, local_ai::download::DownloadRegistry& registry,
                                std::string url, std::string file, std::optional<std::string> sha256,
                                const local_ai::download::DlChannel& on_event,
                                const local_ai::download::DownloadSettings& settings =
                                    local_ai::download::default_download_settings());

}  // namespace qm::local_mesh
