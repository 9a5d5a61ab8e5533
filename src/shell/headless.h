// The in-memory back end. Windows, web views and the tray exist as plain objects, and each window
// holds a test page that talks to the native side exactly as a page in a web view does: it calls
// commands through the "ipc" scheme (JSON or raw bytes with headers, its origin in the Origin
// header), receives its answers, listens to events and reads its channels.
//
//   auto backend = std::make_unique<headless::Backend>();
//   auto* loop = backend.get();
//   auto app = std::move(builder).build(context, std::move(backend)).value();
//   auto call = loop->page("main").invoke("close_splashscreen");
//   loop->pump_until([&] { return call->done; });
//   EXPECT_EQ(call->body, "null");
//
// Everything runs on the thread that built the app (the "main thread"); pump() drains the main
// queue there, as the GTK loop would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/backend.h"

namespace qm::shell::headless {

// The outcome of one request the page made.
struct Call {
  bool done = false;
  int status = 0;
  std::string mime;
  std::string body;
  Headers headers;

  bool ok() const { return done && status >= 200 && status < 300; }
  // The failure message of a rejected call ("" when the body is no JSON string).
  std::string error() const;
  nlohmann::json json() const;
};
using CallPtr = std::shared_ptr<Call>;

class Page {
 public:
  struct Event {
    std::string event;
    nlohmann::json payload;
  };

  Page(App& app, Window& window, std::string url);

  // As the bridge's invoke(cmd, args): POST with the arguments object as JSON text.
  CallPtr invoke(std::string_view command, std::string json_args = "{}");
  // As invoke(cmd, bytes, { headers }).
  CallPtr invoke_raw(std::string_view command, std::string bytes, Headers headers = {},
                     std::string content_type = "application/octet-stream");
  // Any request of a scheme the shell serves, as the page's fetch() would make it. The engine sets
  // the Origin header; a page cannot.
  CallPtr fetch(std::string uri, std::string method = "GET", Headers headers = {}, std::string body = {});
  // The same call made by a frame of `frame_origin` inside this page.
  CallPtr invoke_from_frame(std::string frame_origin, std::string_view command, std::string json_args = "{}");
  // A fetch() made by a frame of `frame_origin` inside this page.
  CallPtr fetch_from_frame(std::string frame_origin, std::string uri, std::string method = "GET", Headers headers = {});

  // As new Channel(): returns the id; pass channel_arg(id) as the argument.
  uint32_t make_channel();
  static std::string channel_arg(uint32_t id);
  const std::vector<nlohmann::json>& channel_messages(uint32_t id);

  void listen(std::string event);
  const std::vector<Event>& events() const { return events_; }

  // Loads another page (optionally of another origin): listeners and channels start afresh.
  void navigate(std::string url);
  // The page itself moves its window elsewhere (a link, a script, a redirect): the window asks the
  // application, as the web view does, and loads the page only when it is admitted. True when it
  // was.
  bool follow(std::string url);
  const std::string& url() const { return url_; }
  std::string origin() const;

  // The web view hands a message to the page (what the bridge script's deliver does).
  void receive(const PageMessage& message);
  // Script-level failures: a message that was no valid JSON text.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  App& app_;
  Window& window_;
  CallPtr request(std::string uri, std::string method, Headers headers, std::string body,
                  const std::string& from_origin);

  std::string url_;
  std::vector<std::string> listening_;
  std::map<uint32_t, std::vector<nlohmann::json>> channels_;
  std::vector<Event> events_;
  std::vector<std::string> errors_;
  uint32_t next_channel_ = 1;
};

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(App& app, const WindowConfig& config);
  Page& page() { return page_; }
  void deliver(const PageMessage& message) override;
  std::string page_url() const override { return page_.url(); }

  // What the user can do to a window.
  void user_close();
  void user_minimize() { notify_minimized(true); }
  void user_hide() { (void)do_hide(); }
  void user_drop(std::vector<std::string> paths) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::drag_drop;
    event.paths = std::move(paths);
    notify_event(event);
  }

  std::optional<Theme> theme() const override { return theme_; }
  Geometry geometry() const override;
  States states() const override { return states_; }
  std::string title() const override { return title_; }
  std::optional<Monitor> current_monitor() const override;
  // What the window system would report after the user moved or resized the window.
  void user_move(int64_t x, int64_t y) { position_ = {x, y}; }
  const std::vector<std::string>& operations() const { return operations_; }

 protected:
  Status do_show() override;
  Status do_hide() override;
  Status do_unminimize() override;
  Status do_set_focus() override;
  Status do_destroy() override;
  Status do_set_theme(Theme theme) override;
  Status do_set_title(const std::string& title) override;
  Status do_toggle_maximize() override;
  Status do_set_size(double width, double height) override;

 private:
  Page page_;
  std::string title_;
  PhysicalPosition position_;
  PhysicalSize size_;
  States states_;
  std::optional<Theme> theme_;
  std::vector<std::string> operations_;
};

class HeadlessTray : public Tray {
 public:
  HeadlessTray(App& app, const TrayConfig& config) : Tray(app, config.id), config_(config) {}
  // The user chooses an item of the tray's menu; false when the menu has no such enabled item.
  bool click(const std::string& item_id);
  const TrayConfig& config() const { return config_; }

 protected:
  Status do_set_menu(const Menu&) override { return ok(); }
  Status do_set_show_menu_on_left_click(bool) override { return ok(); }
  Status do_set_visible(bool visible) override {
    visible_ = visible;
    return ok();
  }
  Status do_set_title(const std::string& title) override {
    config_.title = title;
    return ok();
  }
  Status do_set_tooltip(const std::optional<std::string>& tooltip) override {
    config_.tooltip = tooltip;
    return ok();
  }
  Status do_set_icon(const std::optional<Image>& icon) override {
    config_.image = icon.value_or(Image{});
    return ok();
  }

 public:
  bool visible() const { return visible_; }

 private:
  TrayConfig config_;
  bool visible_ = true;
};

class Backend : public shell::Backend {
 public:
  Status init(App& app) override;
  void wake() override;
  Result<std::shared_ptr<Window>> create_window(App& app, const WindowConfig& config) override;
  Result<std::shared_ptr<Tray>> create_tray(App& app, const TrayConfig& config) override;
  Status set_app_menu(App& app, const Menu& menu) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  PhysicalPosition cursor_position() override { return cursor_; }
  Status popup_menu(Window& window, const Menu& menu, std::optional<PhysicalPosition> at) override;
  Status print(Window& window) override;
  bool tray_host_available() override { return tray_host_; }
  int run(App& app) override;
  void quit(int code) override;

  // Runs the main queue until it is empty; returns the tasks run.
  size_t pump();
  // Pumps until `done` holds or `timeout` passes (tasks may arrive from other threads meanwhile).
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The page of a window; the window must exist.
  Page& page(std::string_view label);
  HeadlessWindow* window(std::string_view label);
  HeadlessTray* tray(std::string_view id);

  bool quit_called() const { return quit_code_.has_value(); }
  std::optional<int> quit_code() const { return quit_code_; }
  int app_menu_sets() const { return app_menu_sets_; }

  // The last menu popped up, and the user choosing one of its items (false when it has no
  // such enabled item).
  const std::optional<Menu>& popped_menu() const { return popped_; }
  bool choose_popped(const std::string& item_id);
  int prints() const { return prints_; }
  void set_cursor(PhysicalPosition at) { cursor_ = at; }
  void set_tray_host(bool available) { tray_host_ = available; }

 private:
  App* app_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::optional<int> quit_code_;
  int app_menu_sets_ = 0;
  std::optional<Menu> popped_;
  int prints_ = 0;
  PhysicalPosition cursor_;
  bool tray_host_ = true;
};

}  // namespace qm::shell::headless
