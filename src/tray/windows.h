// The two windows and the tray icon: "splashscreen" is shown at once while the page loads, "main"
// is created hidden and revealed when the page says it is ready (or by the 30-second fail-safe),
// closing "main" only hides it, and the tray's menu brings it back or quits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/thread.h"
#include "shell/app.h"

namespace qm::tray {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSplashWindow = "splashscreen";
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kOpenWindowItem = "tray-open-window";
inline constexpr std::string_view kQuitItem = "tray-quit";
inline constexpr std::string_view kLogTarget = "quill_moor_lib::tray";
inline constexpr std::chrono::seconds kSplashFailSafeDelay{30};

// "Open Window", "Quit Quillmoor", in that order.
shell::Menu tray_menu();

// Unminimizes, shows and focuses "main", each failure ignored; nothing without "main".
void show_main_window(shell::App& app);

// The tray menu's handler: "tray-open-window" shows "main", "tray-quit" exits with code 0.
void on_tray_menu_event(shell::App& app, const std::string& item_id);

// Shows and focuses "main", then closes "splashscreen"; failures ignored, never an error. Any
// thread: the window operations are carried to the main thread.
void close_splashscreen(shell::App& app);

// The fail-safe's body, on its own thread: after `delay`, reveals "main" unless it is visible.
void splash_fail_safe(shell::App& app, std::chrono::milliseconds delay);

// Steps of the set-up hook.
// The tray menu on tray "main" (a missing tray is only a warning; a failing menu fails the start).
Status install_tray_menu(shell::App& app);
// Closing "main" hides it instead; without a tray icon (no host to show it) it quits.
void intercept_main_close(shell::App& app);
// An application menu without items replaces the default one.
Status install_empty_app_menu(shell::App& app);
// Starts the fail-safe on a new unnamed thread; the caller may let it run detached.
Result<Thread> start_splash_fail_safe(shell::App& app, std::chrono::milliseconds delay = kSplashFailSafeDelay);

}  // namespace qm::tray
