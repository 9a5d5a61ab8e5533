/*
 * Maps a manifest's files to paths in the model's folder and compares what is on disk with the
 * manifest. Presence is a quick test of type and size; check_model_files is the thorough one,
 * first looking for entries that do not belong and then hashing all but the weights. Both find a
 * file through model_file_path, so they agree on its location. Nothing here changes the disk.
 */
#include "python_models/model_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>

#include "local_ai/download/sha256.h"
#include "local_ai/store/model_store.h"

namespace qm::python_models {

namespace fs = std::filesystem;

namespace {

// Kinds of file a Python interpreter may load as code; one the manifest does not list could run
// in place of the model's own.
constexpr std::array<std::string_view, 7> kCodeExtensions = {"py", "pyc", "pyo", "pyd", "so", "dll", "dylib"};

// Only the text after the last dot counts, in lower case, so "Run.PY" is code and "a.py.txt" is
// not. The unsigned char parameter matters: tolower is undefined for negative values.
bool is_code_file(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kCodeExtensions.begin(), kCodeExtensions.end(), ext) != kCodeExtensions.end();
}

// The first stray entry below `dir` (relative to the model folder), in the file system's order.
std::optional<std::string> find_stray(const fs::path& dir, const std::string& prefix, const Manifest& manifest) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A model folder that does not exist ends here with no stray; check_model_files then answers
  // "not-downloaded" from its file loop.
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::error_code status_ec;
    // Looks at the entry itself, not at a link's target; otherwise the link test below could never
    // be true.
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) continue;
    // Even a link at a listed path is stray, although python_model_present would follow it.
    if (fs::is_symlink(status)) return rel;
    if (fs::is_directory(status)) {
      // Python can load cached bytecode from this folder in place of the source, so its mere
      // existence is refused.
      if (name == "__pycache__") return rel;
      // `rel` becomes the prefix one level down, so "src/a" and "b.py" meet as "src/a/b.py", the
      // form manifest paths have.
      if (auto found = find_stray(it->path(), rel, manifest)) return found;
      continue;
    }
    const bool listed = std::any_of(manifest.files.begin(), manifest.files.end(),
                                    [&](const ModelFile& file) { return file.path == rel; });
    // An unlisted file that is not code, such as "notes.txt", is tolerated.
    if (!listed && is_code_file(name)) return rel;
  }
  return std::nullopt;
}

}  // namespace

// The id must match a table entry before it becomes a folder name, so arbitrary text fails instead
// of shaping the path.
Result<fs::path> python_model_dir(const shell::PathResolver& resolver, std::string_view id, ManifestTable table) {
  const auto entry = std::find_if(table.begin(), table.end(), [&](const ManifestEntry& e) { return e.id == id; });
  if (entry == table.end()) return fail(std::string(id) + " is not a Python model the app knows");
  QM_TRY(fs::path models, local_ai::models_dir_for(resolver, "python"));
  return models / std::string(entry->id);
}

// "src/a.py" is appended as "src", then "a.py". Parts are not checked here: a ".." would be kept.
fs::path model_file_path(const fs::path& folder, const ModelFile& file) {
  fs::path out = folder;
  size_t start = 0;
  while (true) {
    const size_t slash = file.path.find('/', start);
    out /= file.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// A file cut short has the wrong size and counts as missing. Changed content of the same size goes
// unnoticed here; the digest in check_model_files is for that.
bool python_model_present(const fs::path& folder, const ModelFile& file) {
  struct stat st {};
  const fs::path path = model_file_path(folder, file);
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.bytes;
}

Status check_model_files(const fs::path& folder, const Manifest& manifest) {
  if (!model_available(manifest)) return fail("not-available");
  if (auto stray = find_stray(folder, "", manifest))
    return fail(*stray + " is in the model folder but is not part of the model; delete the model and download it again");
  for (const auto& file : manifest.files) {
    if (!python_model_present(folder, file)) return fail("not-downloaded");
    // Weights are large and never run as code: their size is their check.
    if (file.path.ends_with(".safetensors")) continue;
    // Runs after the size test, so a missing or cut-short file is never hashed.
    QM_TRY(std::string digest, local_ai::download::sha256_file(model_file_path(folder, file)));
    if (digest != file.sha256)
      return fail(file.path + " changed after it was downloaded; delete the model and download it again");
  }
  return ok();
}

}  // namespace qm::python_models
