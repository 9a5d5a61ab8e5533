/*
 * Splits a request body into a scene and its setup data, and opens that scene in a detached
 * Blender. split_scene_request does the cutting; blender_open_scene then checks both parts, writes
 * them with a Python script into a new folder and starts Blender on that script. The folder stays
 * after success, since Blender may still be reading it when the call returns; the sweep in a later
 * call removes it once it is old enough.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "blender/blender.h"
#include "blender/internal.h"
#include "job_process/files.h"
#include "job_process/text.h"
#include "job_process/utf8.h"
#include "round_trip/apps.h"

namespace qm::blender {

namespace jp = job_process;
using namespace std::chrono;

namespace {

Error prepare(const std::string& message) { return fail("could not prepare the scene: " + message); }

// Removes "scene-" entries last modified more than three days ago; failures are passed over.
void sweep_scene_folders(const fs::path& folder) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // A failed open or step ends the sweep through ec, while the separate codes inside the loop let
  // one stubborn entry be skipped without stopping the rest.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().native().starts_with("scene-")) continue;
    std::error_code time_ec;
    const auto modified = it->last_write_time(time_ec);
    if (time_ec || now - modified <= kSceneSweepAge) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
  }
}

}  // namespace

Result<SceneRequest> split_scene_request(std::string_view body) {
  if (body.size() <= 3) return fail("the scene was empty");
  const auto byte = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(body[i])); };
  // The length is big-endian: 00 00 00 05, five scene bytes and "{}" make 11 bytes, so n is 5,
  // within the 7 that follow the length, and the setup is the last two.
  const std::uint32_t n = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // At least four bytes are present here, so the subtraction cannot wrap.
  if (n == 0 || n > kMaxSceneBytes || n > body.size() - 4) return fail("the scene file is the wrong size");
  return SceneRequest{body.substr(4, n), body.substr(4 + n)};
}

Result<fs::path> blender_open_scene(const fs::path& blender, const fs::path& folder, std::string_view scene,
                                    std::string_view setup) {
  if (scene.size() < 12 || !scene.starts_with("glTF")) return fail("the scene is not a .glb");
  if (setup.size() > kMaxSetupBytes) return fail("the setup data is too large");
  {
    // This looks at the outer braces alone; json.load in the script parses the original bytes.
    const std::string text = jp::decode_lossy(setup);
    const std::string_view trimmed = jp::trim_space(text);
    if (!trimmed.starts_with('{') || !trimmed.ends_with('}')) return fail("the setup data is not valid");
  }

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return prepare(ec.message());
  sweep_scene_folders(folder);

  const fs::path scene_folder = folder / ("scene-" + std::to_string(nanos_since_epoch()));
  // mkdir fails on a name already taken, so two calls cannot share a folder.
  if (::mkdir(scene_folder.c_str(), 0700) != 0) return prepare(std::strerror(errno));
  const fs::path script = scene_folder / "quillmoor_setup.py";
  // The script finds its inputs by name: it opens setup.json, whose "glb" entry has to say
  // scene.glb.
  for (const auto& [name, bytes] : {std::pair<const char*, std::string_view>{"scene.glb", scene}, {"setup.json", setup}})
    if (Status s = jp::write_new_file(scene_folder / name, bytes); !s) return prepare(s.message());
  std::string program(setup_prelude());
  program += setup_common();
  if (Status s = jp::write_new_file(script, program); !s) return prepare(s.message());

  Status started = round_trip::spawn_detached({blender, {"--python", script.native()}, scene_folder});
  if (!started) {
    // The launcher words its failure for any application; the page is told it was Blender.
    constexpr std::string_view kLauncherPrefix = "could not start the app: ";
    std::string_view message = started.message();
    if (message.starts_with(kLauncherPrefix)) message.remove_prefix(kLauncherPrefix.size());
    return fail("could not start Blender: " + std::string(message));
  }
  return scene_folder;
}

}  // namespace qm::blender
