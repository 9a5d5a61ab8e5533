// What a back end (in-memory or GTK) provides to the shell core.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/result.h"
#include "shell/context.h"
#include "shell/types.h"

namespace qm::shell {

class App;
class Tray;
class Window;

class Backend {
 public:
  virtual ~Backend() = default;
  // Main thread, first thing of the build: connect to the display, register the schemes.
  virtual Status init(App& app) = 0;
  // Any thread: the main queue has work; drain it on the main thread soon.
  virtual void wake() = 0;
  virtual Result<std::shared_ptr<Window>> create_window(App& app, const WindowConfig& config) = 0;
  virtual Result<std::shared_ptr<Tray>> create_tray(App& app, const TrayConfig& config) = 0;
  virtual Status set_app_menu(App& app, const Menu& menu) = 0;
  // Main thread. The monitors, the primary one first.
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual PhysicalPosition cursor_position() = 0;
  // Main thread: shows `menu` over the window at `at` (logical pixels of the window), or at the
  // cursor; the chosen item's on_activate runs.
  virtual Status popup_menu(Window& window, const Menu& menu, std::optional<PhysicalPosition> at) = 0;
  // Main thread: the print dialog for the window's page.
  virtual Status print(Window& window) = 0;
  // Whether a tray icon can be shown on this desktop (a status-notifier host is there).
  virtual bool tray_host_available() = 0;
  // Main thread: runs the loop until quit(); returns the exit code.
  virtual int run(App& app) = 0;
  // Main thread: leave the loop with `code` (windows are already destroyed).
  virtual void quit(int code) = 0;
};

}  // namespace qm::shell
