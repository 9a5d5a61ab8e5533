/*
 * Works out where media models, word lists, helpers and work folders live, and checks model ids
 * before they become paths. Helpers are looked for beside the running program, models and word
 * lists under the folders given by models_dir_for, and the work folder under the app cache.
 */
#include "local_media/media_files.h"

#include <unistd.h>

#include <system_error>

#include "core/paths.h"
#include "local_ai/store/model_store.h"

namespace qm::local_media {

namespace fs = std::filesystem;

Result<fs::path> media_helper_path(std::string_view name) {
  const fs::path exe = current_exe();
  if (exe.empty()) return fail("no executable path: the running program's path is unknown");
  if (!exe.has_parent_path()) return fail("no executable directory");
  return exe.parent_path() / std::string(name);
}

bool media_helper_built(std::string_view name) {
  auto path = media_helper_path(name);
  if (!path) return false;
  std::error_code ec;
  const auto status = fs::status(path.value(), ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path.value(), ec);
  // Size tells a real helper from its placeholder: a file of exactly kPlaceholderMaxBytes still
  // counts as the placeholder.
  return !ec && size > kPlaceholderMaxBytes;
}

Result<std::string> check_media_model_id(std::string_view id) {
  // The id becomes a single folder name, so slashes and capitals are refused, as are ".x" and
  // "a..b"; "a.b" passes.
  bool ok = !id.empty() && id.size() <= kMaxModelIdBytes && id.front() != '.' &&
            id.find("..") == std::string_view::npos;
  for (char c : id)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
  if (!ok) return fail("invalid model id: " + std::string(id));
  return std::string(id);
}

bool is_custom_model_id(std::string_view id) { return id.starts_with(kCustomPrefix); }

Result<fs::path> media_model_dir(const shell::PathResolver& paths, std::string_view id) {
  QM_TRY(std::string checked, check_media_model_id(id));
  QM_TRY(fs::path root, local_ai::models_dir_for(paths, kMediaSubdir));
  return root / checked;
}

Result<fs::path> word_lists_dir(const shell::PathResolver& paths) {
  QM_TRY(fs::path root, local_ai::models_dir_for(paths, kWordListsSubdir));
  return root / std::string(kWordListsVersion);
}

const WordListEntry* find_word_list(std::string_view file) {
  for (const auto& entry : WORD_LISTS)
    if (entry.file == file) return &entry;
  // A found entry points into WORD_LISTS itself, so the caller does not own it; null means the
  // name is not listed.
  return nullptr;
}

Result<fs::path> media_work_dir(const shell::PathResolver& paths) {
  auto cache = paths.app_cache_dir();
  if (!cache) return fail("no cache dir: " + cache.message());
  // The process id keeps two running copies of the program apart. Jobs within one process share
  // this name, which works because the engine lock lets them run only one at a time.
  const fs::path dir = cache.value() / std::string(kWorkRoot) / ("job-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);  // usually not there; a leftover that stays makes the create below fail
  fs::create_directories(dir, ec);
  if (ec) return fail("create work dir: " + ec.message());
  return dir;
}

}  // namespace qm::local_media
