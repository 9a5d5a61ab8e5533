/*
 * Brings up the main window before closing the splash, skipping either if absent.
 */
#include "lib/windows.h"

namespace qm::lib {

void close_splashscreen(shell::App& app) {
  if (auto main = app.window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
  if (auto splash = app.window("splashscreen")) (void)splash->close();
}

}  // namespace qm::lib
