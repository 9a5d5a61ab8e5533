/*
 * Turns names into paths below the store's folder, and lists, measures and deletes what lies
 * there. Names handed in by callers are checked before they are joined to a folder: model files by
 * check_model_file_name, sub-folders by is_subdir_name. Nothing is cached, so each listing shows
 * the folder as it is at that moment. Deletion also involves the text engine, which must let go of
 * the model, and the residency table, which must stop counting it.
 */
#include "local_ai/store/model_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "local_ai/engine/engine.h"
#include "local_ai/residency/residency.h"
#include "records/value.h"

namespace qm::local_ai {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  // The length is compared first, because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool is_subdir_name(std::string_view name) {
  // The empty name needs its own test, since all_of is true for an empty range.
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// stat() that follows links: the size of whatever the name leads to.
std::optional<uint64_t> size_following_links(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  // With an error code the call does not throw; a missing or unreadable path is simply false.
  return fs::is_regular_file(path, ec);
}

// The decision model's body: "tavik-<x>-....gguf" whose head "tavik-<x>-head.safetensors" is beside it
// (<x> runs to the next '-' or to the end); it is listed through its head, not as a text model.
bool is_decision_model_body(const fs::path& root, std::string_view name) {
  constexpr std::string_view kPrefix = "tavik-";
  if (!starts_with(name, kPrefix)) return false;
  std::string_view rest = name.substr(kPrefix.size());
  // "tavik-small-q4.gguf" gives "small" and looks for "tavik-small-head.safetensors". Without a
  // further hyphen find returns npos and the whole rest is kept, extension included.
  rest = rest.substr(0, rest.find('-'));
  return regular_file_at(root / (std::string(kPrefix) + std::string(rest) + "-head.safetensors"));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

Result<fs::path> models_dir_for(const shell::PathResolver& paths, std::optional<std::string_view> subdir) {
  auto data = paths.app_data_dir();
  if (!data) return fail("no app data dir: " + data.message());
  fs::path dir = *data / kModelsFolder;
  if (subdir) {
    // Checked before anything is created, so a refused name leaves no folder behind.
    if (!is_subdir_name(*subdir)) return fail("invalid models subdir: " + std::string(*subdir));
    dir /= *subdir;
  }
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(dir, ec);
  if (ec) return fail("create models dir: " + ec.message());
  return dir;
}

Result<fs::path> models_dir(const shell::PathResolver& paths) { return models_dir_for(paths, std::nullopt); }

Result<std::string> check_model_file_name(std::string_view name) {
  const bool known_extension = std::any_of(std::begin(kModelFileExtensions), std::end(kModelFileExtensions),
                                           [&](std::string_view ext) { return ends_with(name, ext); });
  // The allowed characters include the dot, so ".." needs its own test: "a..gguf" has a known
  // extension and only allowed characters, yet is refused.
  if (!known_extension || name.size() > kMaxModelFileName || starts_with(name, ".") ||
      !std::all_of(name.begin(), name.end(), is_name_char) || name.find("..") != std::string_view::npos)
    return fail("invalid model file name: " + std::string(name));
  return std::string(name);
}

bool model_file_exists(const fs::path& root, std::string_view name) {
  if (!check_model_file_name(name)) return false;
  return regular_file_at(root / name);
}

fs::path download_part_path(const fs::path& file) {
  fs::path part = file;
  // Appends to the name itself and keeps the extension: "m.gguf" becomes "m.gguf.part". That no
  // longer ends in ".gguf", so an unfinished download is not listed as a model.
  part += ".part";
  return part;
}

fs::path download_validator_path(const fs::path& part) {
  fs::path validator = part;
  validator += ".validator";
  return validator;
}

Result<std::vector<InstalledModel>> list_installed_models(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return fail("read models dir: " + ec.message());
  std::vector<InstalledModel> models;
  // An entry that cannot be read ends the walk where it is; the models seen so far are listed.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // The converted name is for matching and display; the size below is read through the original
    // path, which still works when the conversion had to replace bytes.
    const std::string name = rec::utf8_lossy(path.filename().native());
    if (!ends_with(name, ".gguf") || is_decision_model_body(root, name)) continue;
    const auto size = size_following_links(path);
    // A link whose target is gone ends up here and is left out.
    if (!size) continue;
    models.push_back(InstalledModel{name, *size});
  }
  std::sort(models.begin(), models.end(),
            [](const InstalledModel& a, const InstalledModel& b) { return a.file < b.file; });
  return models;
}

Result<std::vector<InstalledModel>> local_ai_list_models(const shell::PathResolver& paths) {
  QM_TRY(const fs::path root, models_dir(paths));
  return list_installed_models(root);
}

Status delete_model_task(const shell::PathResolver& paths, Guarded<TextEngine>* engine, std::string_view file) {
  QM_TRY(const std::string name, check_model_file_name(file));
  // Waiting for the lock lets a running generation finish before its file goes.
  if (engine != nullptr) {
    if (auto lock = engine->lock(); lock.ok()) {
      TextEngine& text = **lock;
      // Another loaded model is left alone. The residency slot is forgotten while the engine's
      // lock is still held, which keeps the order of engine first, registry second. Both locks are
      // free again before the file is removed.
      if (text.loaded_key && *text.loaded_key == name) {
        text.unload_model();
        residency::residency_forget(residency::ResidencySlot::text);
      }
    }
  }
  QM_TRY(const fs::path root, models_dir(paths));
  const fs::path target = root / name;
  // With no file there the removal is skipped, but the leftovers below are still cleared, so an
  // unfinished download can be deleted by its model name.
  if (size_following_links(target)) {
    std::error_code ec;
    fs::remove(target, ec);
    if (ec) return fail("delete failed: " + ec.message());
  }
  const fs::path part = download_part_path(target);
  // Failures here are ignored: the model file itself is already gone, and a leftover that stays
  // does not turn the deletion into an error.
  remove_quietly(part);
  remove_quietly(download_validator_path(part));
  return ok();
}

}  // namespace qm::local_ai
