#include "lib/setup.h"

#include "core/log.h"
#include "deep_link/deep_link.h"
#include "file_scope/grants.h"
#include "file_scope/persisted.h"
#include "lib/desktop.h"

namespace qm::lib {

Status setup_app(shell::App& app) {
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
