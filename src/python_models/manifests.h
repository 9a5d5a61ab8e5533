// The manifests of the Python models, compiled into the program, and the rules a manifest must pass
// before any of its names becomes a path or a URL: the release process fills them in, but a file
// path that climbs out of the model folder or a repository name that reshapes the URL must never
// get that far.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "local_ai/download/host_guard.h"
#include "python_models/records.h"

namespace qm::python_models {

struct ManifestEntry {
  std::string_view id;
  std::string_view text;  // the manifest as JSON
};
using ManifestTable = std::span<const ManifestEntry>;

// The fifteen models of this build.
ManifestTable builtin_manifests();

// The model hub's base address: files are fetched from "<base>/<repo>/resolve/<revision>/<path>".
inline const std::string kHubBase = "https://" + std::string(local_ai::download::kModelHubHost);

// "owner/name": two non-empty parts of ASCII letters, digits, '-', '.' and '_', neither starting '.'.
bool valid_repo_id(std::string_view repo);
// 40 lower-case hexadecimal digits.
bool valid_commit(std::string_view revision);
// A manifest file path: "src/..." or "weights/...", plain parts, a known file kind, under 300 bytes.
bool valid_file_path(std::string_view path);

// The table's manifest of `id`, parsed and checked; "<id> is not a Python model the app knows",
// "model manifest: ..." otherwise.
Result<Manifest> read_model_manifest(std::string_view id, ManifestTable table = builtin_manifests());

// A published model: a pinned revision and at least one file.
bool model_available(const Manifest& manifest);

// Where the file is fetched from: the file's own source when it has one, else the manifest's
// repository and revision.
std::string manifest_file_url(const Manifest& manifest, const ModelFile& file, std::string_view hub_base = kHubBase);

}  // namespace qm::python_models
