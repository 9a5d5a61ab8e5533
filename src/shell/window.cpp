/*
 * Carries window operations to the main thread, spreads window events to the application and the
 * listeners, and keeps the tray's accepted settings. A window operation wraps its back-end call in
 * on_main, which decides between running now and queueing. Close requests and destruction both go
 * through notify_event; destroyed_ is set once and from then on keeps operations and page messages
 * from reaching the back end.
 */
#include "shell/window.h"

#include "shell/app.h"

namespace qm::shell {

Window::Window(App& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

Status Window::on_main(std::function<Status(Window&)> op) {
  if (app_.on_main_thread()) {
    if (destroyed_.load()) return fail("window `" + label() + "` is closed");
    return op(*this);
  }
  // The captured shared pointer keeps the window alive until the queued operation runs, so the
  // window must be owned by a shared_ptr. destroyed_ is read again there because the window may go
  // in between; the operation is then dropped though the caller was told ok.
  app_.run_on_main([self = shared_from_this(), op = std::move(op)] {
    if (!self->destroyed_.load()) (void)op(*self);
  });
  return ok();
}

bool Window::shows_own_page() const { return app_.is_own_url(page_url()); }

void Window::post(const PageMessage& message) {
  if (destroyed_.load() || !shows_own_page()) return;
  deliver(message);
}

Status Window::show() { return on_main([](Window& w) { return w.do_show(); }); }
Status Window::hide() { return on_main([](Window& w) { return w.do_hide(); }); }
Status Window::unminimize() { return on_main([](Window& w) { return w.do_unminimize(); }); }
Status Window::set_focus() { return on_main([](Window& w) { return w.do_set_focus(); }); }
Status Window::destroy() { return on_main([](Window& w) { return w.do_destroy(); }); }
Status Window::set_theme(Theme theme) { return on_main([theme](Window& w) { return w.do_set_theme(theme); }); }

Status Window::set_title(std::string title) {
  return on_main([title = std::move(title)](Window& w) { return w.do_set_title(title); });
}
Status Window::toggle_maximize() { return on_main([](Window& w) { return w.do_toggle_maximize(); }); }
Status Window::set_size(double width, double height) {
  // Written as negated comparisons so that NaN is refused too; checking before the queue lets
  // callers on other threads see the failure.
  if (!(width > 0) || !(height > 0)) return fail("a window size must be positive");
  return on_main([width, height](Window& w) { return w.do_set_size(width, height); });
}

Status Window::close() {
  return on_main([](Window& w) {
    if (!w.close_requested()) return ok();
    return w.do_destroy();
  });
}

bool Window::close_requested() {
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  notify_event(event);
  return !event.close_prevented();
}

size_t Window::on_event(std::function<void(const WindowEvent&)> listener) {
  std::lock_guard lock(listeners_mutex_);
  size_t id = next_listener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void Window::remove_listener(size_t id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void Window::notify_event(const WindowEvent& event) {
  app_.window_event(*this, event);
  std::vector<std::function<void(const WindowEvent&)>> listeners;
  {
    // The listeners are copied and called without the lock, so one may add or remove listeners; a
    // change takes effect from the next event.
    std::lock_guard lock(listeners_mutex_);
    for (const auto& entry : listeners_) listeners.push_back(entry.second);
  }
  for (const auto& listener : listeners) listener(event);
}

void Window::notify_destroyed() {
  // Only the first report passes. The flag is set before the listeners run, so they already find
  // the window closed.
  if (destroyed_.exchange(true)) return;
  visible_.store(false);
  WindowEvent event;
  event.kind = WindowEvent::Kind::destroyed;
  notify_event(event);
  app_.window_destroyed(label());
}

Status Tray::set_menu(const Menu& menu) {
  // menu_ changes only once the back end has accepted the menu, so a failure leaves
  // notify_menu_event searching the old one.
  QM_TRY_VOID(do_set_menu(menu));
  menu_ = menu;
  return ok();
}

Status Tray::set_show_menu_on_left_click(bool on) {
  QM_TRY_VOID(do_set_show_menu_on_left_click(on));
  left_click_menu_ = on;
  return ok();
}

Status Tray::set_visible(bool visible) { return do_set_visible(visible); }
Status Tray::set_title(const std::string& title) { return do_set_title(title); }
Status Tray::set_tooltip(const std::optional<std::string>& tooltip) { return do_set_tooltip(tooltip); }
Status Tray::set_icon(const std::optional<Image>& icon) { return do_set_icon(icon); }

void Tray::on_menu_event(std::function<void(App&, const std::string&)> handler) { handler_ = std::move(handler); }

void Tray::notify_menu_event(const std::string& id) {
  if (menu_)
    if (const MenuItem* item = find_menu_item(*menu_, id); item && item->on_activate) item->on_activate();
  if (handler_) handler_(app_, id);
}

}  // namespace qm::shell
