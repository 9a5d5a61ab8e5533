#include "lib/setup.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/task_pool.h"
#include "deep_link/deep_link.h"
#include "file_scope/grants.h"
#include "file_scope/persisted.h"
#include "lib/desktop.h"

namespace qm::lib {

namespace {

// Temporaries that a writer killed in the middle of a write left in the application's own folders
// (only files named as this program names its temporaries), removed off the main thread.
void remove_stale_temporaries_in_app_folders(const shell::App& app) {
  std::vector<std::filesystem::path> folders;
  for (const auto& folder : {app.path().app_config_dir(), app.path().app_data_dir(), app.path().app_local_data_dir(),
                             app.path().app_cache_dir()}) {
    if (folder && std::find(folders.begin(), folders.end(), *folder) == folders.end()) folders.push_back(*folder);
  }
  TaskPool::shared().submit([folders] {
    for (const auto& folder : folders) {
      if (const std::size_t removed = remove_stale_temporaries(folder))
        log::info(log::kLib, "removed {} unfinished temporary files in {}", removed, folder.string());
    }
  });
}

}  // namespace

Status setup_app(shell::App& app) {
  remove_stale_temporaries_in_app_folders(app);

  // 1. The desktop learns that this program opens the application's own links.
  if (auto* links = deep_link::find_plugin(app))
    if (auto registered = links->register_all(); !registered)
      log::warn(log::kLib, "deep link scheme registration failed: {}", registered.message());

  // 2. Files and folders the page must never reach.
  file_scope::forbid_private_files(app);

  // 3. Grants meant for the last run leave the saved scope before persistence reads it back.
  file_scope::drop_run_grants(app);

  // 4. Scope persistence: restores the saved scope and saves every change from now on.
  QM_TRY_VOID(app.add_plugin(file_scope::make_persistence_plugin()));

  // 5. The Folder Sync folders, once per install.
  file_scope::upgrade_folder_sync_grants(app);

  // 6 to 9. Tray menu, close interception, empty application menu, splash fail-safe.
  return setup_windows_and_tray(app);
}

}  // namespace qm::lib
