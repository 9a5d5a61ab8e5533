/*
 * Turns one picture into the bytes of a 3D model by running an outside helper program.
 * run_mesh_helper_job refuses at once when the helper isn't built, and otherwise gives
 * run_media_job a callback that does the work in run_mesh_in_work. There the order matters: the
 * model folder and its files are checked first, then the work folder is made, and only then can
 * build_mesh_args write the picture into it and name it on the command line. A step that fails
 * ends the run with its own error.
 */
#include "local_media/mesh.h"

#include "core/atomic_file.h"
#include "local_media/generate.h"
#include "local_media/helper_job.h"
#include "local_media/media_files.h"

namespace qm::local_media {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMeshNotBuilt = "on-device 3D generation isn't included in this build";

Result<std::string> run_mesh_in_work(const shell::PathResolver& paths, LocalMediaState& state,
                                     const MeshRequest& request, const job_process::ChannelSend& on_event,
                                     std::optional<fs::path>& work_out) {
  QM_TRY(auto model_dir, media_model_dir(paths, request.model));
  QM_TRY_VOID(check_model_files(model_dir, request.files));
  QM_TRY(auto work, media_work_dir(paths));
  // Handed out before the next step can fail, so the callback's caller knows the folder even when
  // the arguments or the helper run end in an error.
  work_out = work;
  QM_TRY(auto args, build_mesh_args(request, model_dir, work));

  // A local of this function, so it lasts through the helper's run and until the output has been
  // taken.
  MediaRoom room(model_dir, request.files);
  on_event(job_process::media_event_json(job_process::StageEvent{"load"}));
  QM_TRY(auto run, run_media_helper(state, kMeshHelper, std::move(args), work, std::nullopt, {}, on_event));
  return take_helper_output(state, run, work / "out.glb", kMeshNotBuilt);
}

}  // namespace

Result<std::vector<std::string>> build_mesh_args(const MeshRequest& request, const fs::path& model_dir,
                                                 const fs::path& work) {
  if (request.resolution != 512 && request.resolution != 1024) return fail("resolution must be 512 or 1024");
  QM_TRY(auto picture, write_picture(work, "picture", request.picture));
  std::vector<std::string> args;
  push_flag_value(args, "--image", picture.string());
  push_flag_value(args, "--output", (work / "out.glb").string());
  push_flag_value(args, "--models", model_dir.string());
  push_flag_value(args, "--model", request.family == MeshFamily::pixal3d ? "pixal3d" : "trellis");
  push_flag_value(args, "--res", std::to_string(request.resolution));
  push_flag_value(args, "--webp", "off");
  args.emplace_back("--require-gpu");
  if (request.faces) {
    // Both ends are allowed: 1000 and 2000000 pass, 999 fails. Without a count no flag is sent.
    if (*request.faces < 1000 || *request.faces > 2000000) return fail("faces must be between 1,000 and 2,000,000");
    push_flag_value(args, "--faces", std::to_string(*request.faces));
  }
  // Tests presence, not value, so a seed of 0 is still sent as "--seed 0".
  if (request.seed) push_flag_value(args, "--seed", std::to_string(*request.seed));
  if (!request.texture) args.emplace_back("--no-texture");
  return args;
}

Result<std::string> run_mesh_helper_job(const shell::PathResolver& paths, LocalMediaState& state,
                                        const MeshRequest& request, const job_process::ChannelSend& on_event,
                                        const std::optional<std::string>& job_id) {
  if (!media_helper_built(kMeshHelper)) return fail(std::string(kMeshNotBuilt));
  return run_media_job(state, job_id, [&](std::optional<fs::path>& work) {
    return run_mesh_in_work(paths, state, request, on_event, work);
  });
}

}  // namespace qm::local_media
