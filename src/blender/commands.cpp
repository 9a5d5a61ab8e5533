/*
 * Answers the page's three Blender requests by checking the payload, finding Blender and handing
 * the work to the conversion or scene code. Nothing found is remembered between calls, so each
 * request probes the candidates again and notices a Blender installed or removed meanwhile.
 * Failures come back as text.
 */
#include "blender/blender.h"
#include "job_process/utf8.h"

namespace qm::blender {

std::optional<BlenderStatus> blender_info() {
  auto found = find_blender();
  if (!found) return std::nullopt;
  return BlenderStatus{std::move(found->version)};
}

Result<ConvertRequest> read_convert_request(const shell::Payload& payload) {
  const auto* raw = std::get_if<shell::RawPayload>(&payload);
  if (raw == nullptr) return fail("expected the file's bytes");
  ConvertRequest request{raw->bytes, std::nullopt};
  // Without the header the kind stays none, which means a Blender scene; a header with an unknown
  // value is refused.
  if (auto header = shell::find_header(raw->headers, "x-source")) {
    auto kind = source_kind(*header);
    if (!kind) return fail("unknown kind of file");
    request.kind = std::move(*kind);
  }
  return request;
}

Result<std::string> blender_convert(const shell::Payload& payload) {
  QM_TRY(ConvertRequest request, read_convert_request(payload));
  auto found = find_blender();
  if (!found) return fail("Blender is not installed");
  auto result = blender_convert_file(found->path, request.bytes, request.kind, kConvertLimit, kMaxGlbBytes);
  if (result.error) return fail(result.error->text());
  // A result without an error always carries the bytes, so the dereference needs no check.
  return std::move(*result.glb);
}

Result<std::string> blender_open(const shell::PathResolver& paths, const shell::Payload& payload) {
  const auto* raw = std::get_if<shell::RawPayload>(&payload);
  if (raw == nullptr) return fail("expected the scene's bytes");
  auto cache = paths.app_cache_dir();
  if (!cache) return fail("no cache folder: " + cache.message());
  auto found = find_blender();
  if (!found) return fail("Blender is not installed");
  QM_TRY(SceneRequest request, split_scene_request(raw->bytes));
  QM_TRY(fs::path folder, blender_open_scene(found->path, *cache / "open-in-blender", request.scene, request.setup));
  return job_process::decode_lossy(folder.native());
}

}  // namespace qm::blender
