// The set-up hook: runs once on the main thread at the end of the shell's build, after the plugins,
// the managed states, the windows and the tray exist.
#pragma once

#include "core/result.h"
#include "shell/app.h"

namespace qm::lib {

// Registers the deep-link schemes, makes the page's file scope safe and tidy (private files
// forbidden, last run's grants removed, persistence on), grants the Folder Sync folders once per
// install, then sets up the tray menu, the close interception of "main", the empty application menu
// and the splash fail-safe. Fails the start only where a step must not be skipped: the persistence
// plugin, the tray menu and the application menu.
Status setup_app(shell::App& app);

}  // namespace qm::lib
