/*
 * Carries a model import from the picker to the finished copy. The picker stores the chosen path
 * in the shared PickedImportPath, and the two later commands check their path against it before
 * doing anything else. The import then plans its files, claims its keys in the download registry,
 * copies while reporting progress, and releases the keys. The cancel flag stored under those keys
 * is the same one the copy receives, which is how a cancel reaches a running import.
 */
#include "local_ai/import/commands.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "local_ai/custom_files/rules.h"
#include "local_ai/custom_files/store.h"
#include "local_ai/import/source.h"
#include "local_ai/store/model_store.h"

namespace qm::local_ai::model_import {

namespace fs = std::filesystem;

Result<std::optional<std::string>> local_ai_pick_import_source(FileDialogs& dialogs, PickedImportPath& picked,
                                                               const std::string& kind,
                                                               const std::optional<std::vector<std::string>>& extensions) {
  PickOptions options;
  Picked chosen = [&] {
    if (kind == "folder") return dialogs.pick_folder(options);
    FileFilter filter{"Model", {}};
    for (const auto& ext : extensions.value_or(std::vector<std::string>())) {
      // Drops leading dots, so ".gguf" becomes "gguf"; an entry that is empty or only dots has no
      // start and is skipped. If nothing remains, no filter is set.
      const size_t start = ext.find_first_not_of('.');
      if (start != std::string::npos) filter.extensions.push_back(ext.substr(start));
    }
    if (!filter.extensions.empty()) options.filter = std::move(filter);
    return dialogs.pick_file(options);
  }();
  QM_TRY(std::optional<fs::path> path, std::move(chosen));
  // A cancelled dialog is a success without a path, and returning before remember() keeps the
  // earlier pick.
  if (!path) return std::optional<std::string>();
  QM_TRY_VOID(picked.remember(*path));
  return std::optional<std::string>(path->string());
}

Result<ImportListing> local_ai_inspect_import(PickedImportPath& picked, const std::string& path, bool all) {
  QM_TRY_VOID(picked.check(path));
  return list_import_folder(path, all);
}

std::vector<std::string> import_registry_keys(const std::string& id, const ImportPlan& plan) {
  std::vector<std::string> keys{std::string(kImportKeyPrefix) + id};
  for (const auto& f : plan.files) {
    std::string key = f.destination.string();
    // Two files of a plan may share a destination; the linear search drops the repeat while
    // keeping the order, with the id key first.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  return keys;
}

namespace {

void send(const download::DlChannel& channel, DlEvent event) {
  if (channel) (void)channel(event);
}

// Enters every key with the import's cancel flag, or refuses when any is taken.
Status register_keys(download::DownloadRegistry& registry, const std::vector<std::string>& keys,
                     const download::CancelFlag& cancel) {
  // The lock is held until the function returns, so no other task can take a key between the
  // checks and the insertions.
  auto running = registry.lock();
  if (!running) return fail("download registry poisoned");
  // The front key is the one made from the import id, which is why it gets its own message.
  if (running.value()->count(keys.front()) != 0) return fail("this model is already being imported");
  // All keys are checked before the first is entered, so a refusal leaves the registry unchanged
  // and needs no rollback.
  for (const auto& key : keys)
    if (running.value()->count(key) != 0) return fail("this file is already being imported or downloaded");
  for (const auto& key : keys) running.value()->emplace(key, cancel);
  return ok();
}

void unregister_keys(download::DownloadRegistry& registry, const std::vector<std::string>& keys,
                     const download::CancelFlag& cancel) {
  auto running = registry.lock();
  if (!running) return;
  // An entry is erased only if it still holds this import's flag, so one that now belongs to
  // another task under the same key stays.
  for (const auto& key : keys)
    if (auto at = running.value()->find(key); at != running.value()->end() && at->second == cancel)
      running.value()->erase(at);
}

}  // namespace

Result<std::vector<ImportedFile>> local_ai_import_model(const shell::PathResolver& resolver,
                                                       download::DownloadRegistry& registry, PickedImportPath& picked,
                                                       const ImportRequest& request,
                                                       const download::DlChannel& on_event,
                                                       const CopyOptions& options) {
  QM_TRY_VOID(picked.check(request.source));
  QM_TRY(fs::path root, models_dir_for(resolver, custom_files::runtime_dir_name(request.runtime)));
  QM_TRY(ImportPlan plan, plan_import(root, request));
  const std::vector<std::string> keys = import_registry_keys(request.id, plan);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // A refusal returns here, before the releasing guard exists, so the keys of the import already
  // running are not touched.
  QM_TRY_VOID(register_keys(registry, keys, cancel));

  auto progress = [&](uint64_t done, uint64_t total) { send(on_event, DlEvent{DlEvent::Progress{done, total}}); };
  // The lambda limits the guard's lifetime: its destructor releases the keys on success, failure
  // or exception, and before the error event below is sent. A listener that retries on that event
  // therefore does not meet this import's own keys.
  Result<std::vector<ImportedFile>> imported = [&]() -> Result<std::vector<ImportedFile>> {
    struct Unregister {
      download::DownloadRegistry& registry;
      const std::vector<std::string>& keys;
      const download::CancelFlag& cancel;
      ~Unregister() { unregister_keys(registry, keys, cancel); }
    } unregister{registry, keys, cancel};
    return copy_import_files(plan, request.mode == ImportMode::reference, cancel, progress, options);
  }();
  // Cancellation is recognised by its exact message text, so changing that text in the copy would
  // make a cancel show up as an error event. The caller receives the failure in both cases.
  if (!imported && imported.message() != "cancelled") send(on_event, DlEvent{DlEvent::Error{imported.message()}});
  return imported;
}

}  // namespace qm::local_ai::model_import
