// What a back end (in-memory or GTK) provides to the shell core.
#pragma once

#include <memory>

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
  // Main thread: runs the loop until quit(); returns the exit code.
  virtual int run(App& app) = 0;
  // Main thread: leave the loop with `code` (windows are already destroyed).
  virtual void quit(int code) = 0;
};

}  // namespace qm::shell
