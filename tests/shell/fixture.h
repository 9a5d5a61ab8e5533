// A headless application with the two windows and the tray of the real configuration's shape.
#pragma once

#include <memory>
#include <string>

#include "shell/app.h"
#include "shell/headless.h"

namespace qm::shell::testing {

// The application's identity as the real configuration gives it, with no windows yet.
inline Context app_context() {
  Context context;
  context.product_name = "Quillmoor";
  context.identifier = "com.quillmoor.quillmoor";
  context.version = "0.38.91";
  context.frontend_scheme = "quillmoor-app";
  return context;
}

// One visible "main" window on the application's page, 400 x 300, titled `title`.
inline Context one_window_context(const std::string& title) {
  Context context = app_context();
  WindowConfig window;
  window.label = "main";
  window.url = "/app/";
  window.title = title;
  window.width = 400;
  window.height = 300;
  context.windows.push_back(window);
  return context;
}

inline Context two_window_context() {
  Context context = app_context();
  WindowConfig splash;
  splash.label = "splashscreen";
  splash.url = "/app/splashscreen.html";
  splash.width = 420;
  splash.height = 280;
  WindowConfig main;
  main.label = "main";
  main.url = "/app/";
  main.visible = false;
  context.windows = {splash, main};
  context.tray = TrayConfig{};
  return context;
}

struct Harness {
  std::unique_ptr<App> app;
  headless::Backend* loop = nullptr;

  headless::Page& page(std::string_view label = "main") { return loop->page(label); }
  bool wait(const headless::CallPtr& call) {
    return loop->pump_until([&] { return call->done; });
  }
};

// `tray_host`: whether the desktop can show tray icons.
inline Harness build(Builder builder, Context context = two_window_context(), bool tray_host = true) {
  auto backend = std::make_unique<headless::Backend>();
  backend->set_tray_host(tray_host);
  Harness h;
  h.loop = backend.get();
  auto app = std::move(builder).build(std::move(context), std::move(backend));
  if (!app) throw std::runtime_error(app.message());
  h.app = std::move(*app);
  return h;
}

}  // namespace qm::shell::testing
