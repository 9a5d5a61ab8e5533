// The desktop application's start: the shell assembled in its fixed order, built from the
// compiled-in configuration, and the main thread handed to its event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"

namespace qm::lib {

struct DesktopOptions {
  // The handler of the application's own commands; empty: the dispatcher.
  shell::CommandHandler commands;
  // Replaces the compiled-in front end (test hosts serve their own pages).
  std::shared_ptr<shell::AssetSource> assets;
  // The back end to run on; empty: GTK. Tests run the whole start on the in-memory one.
  std::function<std::unique_ptr<shell::Backend>()> backend;
  // Where a window's navigation away from the application goes; empty: the desktop's own handler
  // (the person's browser). Test hosts watch it instead.
  shell::OpenUrlHook open_url;
  // Runs on the main thread once the shell is built, before its loop starts.
  std::function<void(shell::App&)> on_built;
};

// Starts the log a person reads (the file in the page's log folder; standard error too in the
// development build), once per process: the start calls it before the CPU kernels are chosen, so the
// choice is in the log, and start_desktop calls it again for hosts that start there.
void start_desktop_log();

// Runs the desktop application and returns its exit code once the loop has ended (run_desktop ends
// the process with it).
int start_desktop(const std::vector<std::string>& args, DesktopOptions options = {});

// The set-up hook's steps for the tray, the windows and the splash screen.
Status setup_windows_and_tray(shell::App& app);

}  // namespace qm::lib
