/*
 * Each command turns an id from the caller into a checked folder before it touches the disk or the
 * registry, so a bad id ends the call with no effect. Four of them get that folder from
 * custom_model_dir; removal builds it itself because its base folder depends on the runtime.
 * Downloading and cancelling meet only in the shared registry: one runs a transfer under it, the
 * other raises flags on matching entries.
 */
#include "local_ai/custom_files/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "local_ai/custom_files/rules.h"
#include "local_ai/custom_files/store.h"
#include "local_ai/store/model_store.h"

namespace qm::local_ai::custom_files {

namespace fs = std::filesystem;

Result<bool> local_ai_custom_download(const shell::PathResolver& resolver, download::DownloadRegistry& registry,
                                      const CustomFileDownload& request, const download::DlChannel& on_event,
                                      const download::DownloadSettings& settings) {
  QM_TRY(fs::path folder, custom_model_dir(resolver, request.id));
  QM_TRY(fs::path destination, custom_file_path(folder, request.path));
  std::error_code ec;
  // The relative path may hold sub-folders, so the parent of the destination is created and not
  // just the model's folder. Folders that already exist are no error.
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return fail("create model folder: " + ec.message());
  download::DownloadSpec spec;
  spec.url = request.url;
  spec.file = request.path;
  spec.sha256 = request.sha256;
  spec.token = request.token;
  spec.custom = true;
  QM_TRY_VOID(download::download_registered(registry, request.path, spec, destination, on_event, settings));
  // A download that returned without error can still have left no file, so the disk decides the
  // answer. With an error code passed in, a failed lookup counts as absent instead of throwing.
  return !fs::exists(destination, ec);
}

Status local_ai_custom_cancel(const shell::PathResolver& resolver, download::DownloadRegistry& registry,
                              const std::string& id) {
  QM_TRY(fs::path folder, custom_model_dir(resolver, id));
  // Download keys are destination paths, so this reaches exactly the files inside the folder.
  const std::string prefix = folder.string();
  auto running = registry.lock();
  if (!running) return ok();
  for (auto& [key, flag] : *running.value()) {
    // The character after the prefix must be a separator, or one id could cancel another's
    // downloads: the folder ".../custom-ab" is also a text prefix of ".../custom-abc/x.bin", where
    // the next character is 'c'.
    if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
        (key[prefix.size()] == '/' || key[prefix.size()] == '\\'))
      flag->store(true);
  }
  return ok();
}

// Results line up with `paths` by index, so a missing file still takes a slot. One path that
// breaks the rules fails the whole call instead of leaving a gap.
Result<std::vector<std::optional<std::uint64_t>>> local_ai_custom_status(const shell::PathResolver& resolver,
                                                                          const std::string& id,
                                                                          const std::vector<std::string>& paths) {
  QM_TRY(fs::path folder, custom_model_dir(resolver, id));
  std::vector<std::optional<std::uint64_t>> sizes;
  sizes.reserve(paths.size());
  for (const auto& path : paths) {
    QM_TRY(fs::path file, custom_file_path(folder, path));
    struct stat st {};
    // stat follows links, so a link to a regular file reports the size of its target, while a
    // folder reports none. An empty file gives 0, which differs from none.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      sizes.emplace_back(static_cast<std::uint64_t>(st.st_size));
    } else {
      sizes.emplace_back(std::nullopt);
    }
  }
  return sizes;
}

Result<std::string> local_ai_custom_folder(const shell::PathResolver& resolver, const std::string& id) {
  QM_TRY(fs::path folder, custom_model_dir(resolver, id));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("create model folder: " + ec.message());
  return path_text(folder);
}

Status local_ai_remove_custom_model(const shell::PathResolver& resolver, ModelRuntime runtime, const std::string& id) {
  QM_TRY(std::string checked, check_custom_id(id));
  const auto subdir = runtime_dir_name(runtime);
  // Text models have no sub-folder to join an id to, so this must return before `*subdir` is read.
  if (!subdir) return fail("text models are removed by file");
  QM_TRY(fs::path base, models_dir_for(resolver, *subdir));
  const fs::path target = base / checked;
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link, and the link branch below would
  // never be taken.
  if (::lstat(target.c_str(), &st) != 0) return ok();
  if (S_ISLNK(st.st_mode)) {
    // The link alone: whatever it points to is not ours to remove.
    if (::unlink(target.c_str()) != 0) return fail(std::string("delete failed: ") + std::strerror(errno));
    return ok();
  }
  std::error_code ec;
  // Links found deeper inside the folder are also deleted as links, since remove_all doesn't
  // follow them.
  fs::remove_all(target, ec);
  if (ec) return fail("delete failed: " + ec.message());
  return ok();
}

}  // namespace qm::local_ai::custom_files
