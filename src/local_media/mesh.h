// 3D models from one picture by the helper "quillmoor-trellis": the request's checks, the helper's
// argument list, and the run that replies with the bytes of the binary glTF file it writes.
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

inline constexpr std::string_view kMeshHelper = "quillmoor-trellis";

// The helper's argument list; checks the resolution, then writes the picture into `work` as
// "picture.<png|jpg|webp>", then checks the face count.
Result<std::vector<std::string>> build_mesh_args(const MeshRequest& request, const std::filesystem::path& model_dir,
                                                 const std::filesystem::path& work);

// "local_media_mesh_generate" (task, on a blocking worker): runs the helper and gives the bytes of
// "out.glb".
Result<std::string> run_mesh_helper_job(const shell::PathResolver& paths, LocalMediaState& state,
                                        const MeshRequest& request, const job_process::ChannelSend& on_event,
                                        const std::optional<std::string>& job_id);

}  // namespace qm::local_media
