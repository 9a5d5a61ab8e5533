/*
 * Builds the tray menu, reacts to its items and moves the application from the splash window to
 * the main one. The install functions register handlers that run later and look windows and tray
 * up by id at that moment, so a missing one is skipped or handled there. The page's ready signal
 * and the timed fail-safe share `close_splashscreen` for the reveal.
 */
#include "tray/windows.h"

#include <thread>

#include "core/log.h"

namespace qm::tray {

// The ids set here are the ones `on_tray_menu_event` compares against; an item with another id
// would do nothing when clicked.
shell::Menu tray_menu() {
  shell::Menu menu;
  for (auto [id, text] : {std::pair{kOpenWindowItem, "Open Window"}, std::pair{kQuitItem, "Quit Quillmoor"}}) {
    shell::MenuItem item;
    item.id = std::string(id);
    item.text = text;
    menu.items.push_back(std::move(item));
  }
  return menu;
}

void show_main_window(shell::App& app) {
  auto main = app.window(kMainWindow);
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void on_tray_menu_event(shell::App& app, const std::string& item_id) {
  if (item_id == kOpenWindowItem) {
    show_main_window(app);
  } else if (item_id == kQuitItem) {
    app.exit(0);
  }
}

// The main window is shown before the splash closes, so the user is not left without a window in
// between.
void close_splashscreen(shell::App& app) {
  if (auto main = app.window(kMainWindow)) {
    (void)main->show();
    (void)main->set_focus();
  }
  if (auto splash = app.window(kSplashWindow)) (void)splash->close();
}

void splash_fail_safe(shell::App& app, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  auto main = app.window(kMainWindow);
  // A missing main window does not return here: the splash is still closed.
  if (main && main->is_visible()) return;
  log::warn(log::kLib,
            "splash fail-safe fired after {}s: frontend never signalled ready, revealing main window anyway",
            std::chrono::duration_cast<std::chrono::seconds>(delay).count());
  close_splashscreen(app);
}

// A missing tray returns success so that the start goes on, whereas a failing menu call returns
// its error at once.
Status install_tray_menu(shell::App& app) {
  shell::Menu menu = tray_menu();
  auto tray = app.tray(kTrayId);
  if (!tray) {
    log::warn(kLogTarget, "tray 'main' not found; skipping tray menu setup");
    return ok();
  }
  QM_TRY_VOID(tray->set_menu(menu));
  QM_TRY_VOID(tray->set_show_menu_on_left_click(true));
  tray->on_menu_event(on_tray_menu_event);
  return ok();
}

void intercept_main_close(shell::App& app) {
  auto main = app.window(kMainWindow);
  if (!main) {
    log::warn(kLogTarget, "window 'main' not found; skipping close interception");
    return;
  }
  // The window keeps this handler, so a shared pointer captured in it would keep the window alive
  // through itself.
  std::weak_ptr<shell::Window> weak = main;
  main->on_event([weak, &app](const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::close_requested) return;
    event.prevent_close();
    // Without a tray icon a hidden window could not be brought back, nor the application ended:
    // closing the window quits, with the exit clean-up.
    if (!app.tray(kTrayId)) {
      log::info(kLogTarget, "main window closed without a tray icon: quitting");
      app.exit(0);
      return;
    }
    if (auto window = weak.lock()) (void)window->hide();
  });
}

Status install_empty_app_menu(shell::App& app) { return app.set_app_menu(shell::Menu{}); }

Result<Thread> start_splash_fail_safe(shell::App& app, std::chrono::milliseconds delay) {
  // The thread holds `app` by reference through the whole delay, so `app` must outlive it.
  return spawn_thread({}, [&app, delay] { splash_fail_safe(app, delay); });
}

}  // namespace qm::tray
