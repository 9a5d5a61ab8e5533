/*
 * Runs the picture-to-mesh job and answers the page's requests to generate, cancel, check the
 * model and download it. A generate request is checked, its grid size is read from a header, and
 * run_image_to_mesh takes it through the checkpoint test, picture preparation, engine loading, the
 * network and the TMSH blob. The loaded engine sits in the shared LocalMeshState and stays there
 * between runs until the residency registry's unloader empties it. A run enrols for cancelling
 * before its picture is decoded and takes the engine lock after that, so preparing one picture
 * does not hold up another run.
 */
#include "local_mesh/commands.h"

#include <sys/stat.h>

#include <limits>

#include "engine_models/families.h"
#include "local_ai/residency/residency.h"
#include "local_ai/store/model_store.h"
#include "local_mesh/picture.h"
#include "shell/app.h"

namespace qm::local_mesh {

namespace {

namespace res = local_ai::residency;

constexpr std::string_view kEngineFolder = "mesh";
constexpr std::string_view kModelFolder = "triposr";
constexpr std::string_view kCheckpointFile = "model.ckpt";

// The engine's own step names reach the page as a fixed set.
std::string_view mesh_progress_stage(std::string_view name) {
  // The three known names come back as the caller's own view; anything else, the "colour" step
  // included, turns into "colour".
  if (name == "encode" || name == "field" || name == "mesh") return name;
  return "colour";
}

// Lets the residency registry drop the loaded network when no run holds it; never waits.
res::ResidencyUnloader mesh_unloader(const std::shared_ptr<LocalMeshState>& state) {
  // The weak reference keeps a registered unloader from holding the state alive; once the state is
  // gone there is nothing left to drop, so the answer is true. try_lock gives up when a run has
  // the engine, and false then reports that the network is still loaded.
  return [weak = std::weak_ptr<LocalMeshState>(state)]() -> bool {
    auto held = weak.lock();
    if (!held) return true;
    auto attempt = held->engine.try_lock();
    if (!attempt.ok() || !attempt.value().has_value()) return false;
    (**attempt.value()).reset();
    return true;
  };
}

// Steps from the network on: any text naming a cancel is the cancel.
Error run_failure(const Error& error) {
  // The text is replaced whole, so a longer message that merely contains the word still reaches
  // the caller as exactly "cancelled".
  if (error.message.find("cancelled") != std::string::npos) return fail("cancelled");
  return error;
}

}  // namespace

Result<std::filesystem::path> mesh_model_dir(const shell::PathResolver& paths) {
  QM_TRY(std::filesystem::path engine, local_ai::models_dir_for(paths, kEngineFolder));
  return engine / kModelFolder;
}

Result<std::filesystem::path> mesh_checkpoint_path(const shell::PathResolver& paths) {
  QM_TRY(std::filesystem::path dir, mesh_model_dir(paths));
  return dir / kCheckpointFile;
}

bool mesh_checkpoint_complete(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The comparison is strict: a file of exactly 1,677,246,741 bytes still counts as incomplete.
  return static_cast<uint64_t>(st.st_size) > kCheckpointIncompleteBytes;
}

// "+200" gives 200, while an empty value, "+", "-5" and "12a" give the default. The number is not
// limited to the grid range here; grid_resolution does that.
uint64_t read_resolution(const shell::Headers& headers) {
  const auto value = shell::find_header(headers, "x-resolution");
  if (!value) return kDefaultResolution;
  std::string_view text = *value;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return kDefaultResolution;
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultResolution;
  uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return kDefaultResolution;
    const auto digit = static_cast<uint64_t>(ch - '0');
    // Tested before multiplying, so n cannot wrap. With n = 1844674407370955161 the digit 5 still
    // fits and gives the 64-bit maximum, while 6 does not and the result is the default.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return kDefaultResolution;
    n = n * 10 + digit;
  }
  return n;
}

uint32_t grid_resolution(uint64_t requested) {
  // 300 becomes 256 and 0 becomes 64, so the narrowing cast loses nothing and grid_coord gets no
  // zero divisor.
  return static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(requested, kMaxResolution), kMinResolution));
}

Result<std::string> run_image_to_mesh(const MeshRunContext& context, std::string_view picture, uint64_t resolution) {
  auto progress = [&](std::string_view stage, float fraction) {
    if (context.emit) context.emit(Progress{std::string(stage), fraction});
  };
  QM_TRY(std::filesystem::path checkpoint, mesh_checkpoint_path(context.paths));
  if (!mesh_checkpoint_complete(checkpoint)) return fail("the 3D model isn't downloaded yet (Settings → AI)");
  LocalMeshState& state = *context.state;
  // The run can be cancelled from here on: while its picture is prepared, while it waits for the
  // engine, and at every check point of the network.
  const RunCancels::Enrolment enrolment = state.cancels.enrol();
  const std::atomic<bool>& cancel = enrolment.flag();
  progress("prepare", 0.0f);

  QM_TRY(Rgba8 decoded, decode_picture(picture));
  PrepResult prepared = prepare_picture(decoded.width, decoded.height, decoded.pixels);
  // Gives the decoded pixels back before the wait for the engine, which can last as long as
  // another run.
  decoded = {};
  if (!prepared.ok) return fail(prep_error_message(prepared.error));

  QM_TRY(auto slot, state.engine.lock());
  // A cancel may have arrived during the wait for the lock; it is honoured here before any loading
  // starts.
  if (cancel.load()) return fail("cancelled");
  if (!slot->has_value()) {
    progress("load", 0.0f);
    QM_TRY_VOID(res::residency_acquire(res::ResidencySlot::mesh, kResidencyBytes, mesh_unloader(context.state)));
    auto loaded = load_mesh_engine(checkpoint);
    // The slot is still empty after a failed load, so the residency entry acquired just above is
    // withdrawn again.
    if (!loaded) {
      res::residency_forget(res::ResidencySlot::mesh);
      return fail("could not load the 3D model: " + loaded.message());
    }
    slot->emplace(std::move(loaded).value());
  }
  const MeshEngine& engine = **slot;

  const uint32_t n = grid_resolution(resolution);
  ProgressFn stage = [&](std::string_view name, float fraction) { progress(mesh_progress_stage(name), fraction); };
  // QM_TRY returns from the function around it. Inside this lambda it leaves just the lambda, so
  // residency_touch below runs after a failed or cancelled run too.
  auto finish = [&]() -> Result<std::string> {
    QM_TRY(Triplanes planes, encode_triplanes(engine, prepared.planes, cancel, stage));
    QM_TRY(Mesh mesh, extract_mesh(engine, planes, n, cancel, stage));
    return write_tmsh(mesh);
  };
  auto blob = finish();
  res::residency_touch(res::ResidencySlot::mesh);
  if (!blob) return run_failure(blob.error());
  return std::move(blob).value();
}

namespace {

Status check_request(const shell::RawPayload* raw) {
  if (raw == nullptr) return fail("expected the picture's bytes");
  if (raw->bytes.size() > kMaxPictureBytes) return fail("that picture is too large");
  return {};
}

}  // namespace

Result<std::string> local_mesh_generate(const MeshRunContext& context, const shell::RawPayload* raw) {
  QM_TRY_VOID(check_request(raw));
  const uint64_t resolution = read_resolution(raw->headers);
  const std::string picture = raw->bytes;
  return run_image_to_mesh(context, picture, resolution);
}

Result<std::string> local_mesh_generate(shell::App& app, const shell::RawPayload* raw) {
  // Checked here as well as in the other overload, so a bad request is refused before the app's
  // state is looked up.
  QM_TRY_VOID(check_request(raw));
  MeshRunContext context;
  context.paths = app.path();
  context.state = app.states().shared<LocalMeshState>();
  if (!context.state) return fail("the 3D engine is not available");
  // The app is captured by reference, which holds because the run blocks and the context ends with
  // this call.
  context.emit = [&app](const Progress& p) { app.emit(kProgressEvent, rec::write(p)); };
  return local_mesh_generate(context, raw);
}

void local_mesh_cancel(LocalMeshState& state) { state.cancels.cancel_all(); }

bool local_mesh_supported() { return false; }

Result<bool> local_mesh_model_ready(const shell::PathResolver& paths) {
  QM_TRY(std::filesystem::path checkpoint, mesh_checkpoint_path(paths));
  return mesh_checkpoint_complete(checkpoint);
}

Status local_mesh_download_file(const shell::PathResolver& paths, local_ai::download::DownloadRegistry& registry,
                                std::string url, std::string file, std::optional<std::string> sha256,
                                const local_ai::download::DlChannel& on_event,
                                const local_ai::download::DownloadSettings& settings) {
  if (file != kCheckpointFile) return fail("unexpected 3D model file: " + file);
  local_ai::download::DownloadSpec spec{std::move(url), std::move(file), std::move(sha256), std::nullopt, false};
  return engine_models::download_into(mesh_model_dir(paths), "create 3D model dir: ", registry, spec, on_event,
                                      settings);
}

}  // namespace qm::local_mesh
