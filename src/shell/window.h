// A window with its web view, found by label. Operations may be called from any thread: on the main
// thread they run at once and report their own failure; elsewhere they are carried to the main
// thread through the queue and report success once queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/context.h"
#include "shell/types.h"

namespace qm::shell {

class App;

// A message for the page in a window: an event, or one record on one of its channels.
struct PageMessage {
  enum class Kind { event, channel };
  Kind kind = Kind::event;
  std::string event;        // event name
  uint32_t channel_id = 0;  // channel messages
  std::string json;         // the payload as JSON text
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  Window(App& app, WindowConfig config);
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return config_.label; }
  const WindowConfig& config() const { return config_; }
  App& app() const { return app_; }

  Status show();
  Status hide();
  Status unminimize();
  Status set_focus();
  // Asks to close: the window's close request runs its listeners, which may keep it open.
  Status close();
  // Closes without asking.
  Status destroy();
  Status set_theme(Theme theme);
  Status set_title(std::string title);
  Status toggle_maximize();
  // Inner size in logical pixels.
  Status set_size(double width, double height);

  // Main thread: what the window is now, read from the window system.
  struct Geometry {
    PhysicalPosition inner_position;
    PhysicalPosition outer_position;
    PhysicalSize inner_size;
    PhysicalSize outer_size;
    double scale_factor = 1;
  };
  struct States {
    bool focused = false;
    bool maximized = false;
    bool fullscreen = false;
    bool decorated = true;
    bool resizable = true;
    bool always_on_top = false;
    bool enabled = true;
    bool closable = true;
    bool maximizable = true;
    bool minimizable = true;
  };
  virtual Geometry geometry() const = 0;
  virtual States states() const = 0;
  virtual std::string title() const = 0;
  // The theme the window is drawn with; none when it follows nothing known.
  virtual std::optional<Theme> theme() const = 0;
  // The monitor the window is on (none when it is on no monitor, e.g. never shown).
  virtual std::optional<Monitor> current_monitor() const = 0;

  // Readable from any thread; kept up to date by the back end on the main thread.
  bool is_visible() const { return visible_.load(); }
  bool is_minimized() const { return minimized_.load(); }
  bool is_destroyed() const { return destroyed_.load(); }
  // Counts the pages loaded in this window's web view; a channel dies with the page it was made in.
  uint64_t page_generation() const { return generation_.load(); }

  // Listens to this window's events (main thread). Returns an id for remove_listener.
  size_t on_event(std::function<void(const WindowEvent&)> listener);
  void remove_listener(size_t id);

  // Main thread: hands a message to the window's page when that page is one of the application's
  // own; a page of another origin gets nothing.
  void post(const PageMessage& message);
  // The URL of the document the window shows (the last one committed), "" before the first.
  virtual std::string page_url() const = 0;
  // Whether that document is one of the application's own pages.
  bool shows_own_page() const;

  // Back ends: hand a page message to the web view (main thread).
  virtual void deliver(const PageMessage& message) = 0;
  // The toolkit's top-level window (a GtkWindow* in the GTK back end), for dialogs that belong to
  // this window; nullptr where there is none (main thread).
  virtual void* native_window() const { return nullptr; }

  // Back ends: report what happened (main thread).
  void notify_event(const WindowEvent& event);
  void notify_visible(bool visible) { visible_.store(visible); }
  void notify_minimized(bool minimized) { minimized_.store(minimized); }
  void notify_page_loaded() { generation_.fetch_add(1); }
  void notify_destroyed();
  // Back ends: the user asked to close the window. Runs the close request through the listeners;
  // true when nobody kept the window open and it should be destroyed.
  bool close_requested();

 protected:
  virtual Status do_show() = 0;
  virtual Status do_hide() = 0;
  virtual Status do_unminimize() = 0;
  virtual Status do_set_focus() = 0;
  virtual Status do_destroy() = 0;
  virtual Status do_set_theme(Theme theme) = 0;
  virtual Status do_set_title(const std::string& title) = 0;
  virtual Status do_toggle_maximize() = 0;
  virtual Status do_set_size(double width, double height) = 0;

 private:
  Status on_main(std::function<Status(Window&)> op);

  App& app_;
  WindowConfig config_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> minimized_{false};
  std::atomic<bool> destroyed_{false};
  std::atomic<uint64_t> generation_{0};
  std::mutex listeners_mutex_;
  std::vector<std::pair<size_t, std::function<void(const WindowEvent&)>>> listeners_;
  size_t next_listener_ = 1;
};

// A tray icon with its menu.
class Tray {
 public:
  explicit Tray(App& app, std::string id) : app_(app), id_(std::move(id)) {}
  virtual ~Tray() = default;

  const std::string& id() const { return id_; }
  App& app() const { return app_; }

  // Main thread.
  Status set_menu(const Menu& menu);
  Status set_show_menu_on_left_click(bool on);
  Status set_visible(bool visible);
  Status set_title(const std::string& title);
  Status set_tooltip(const std::optional<std::string>& tooltip);
  Status set_icon(const std::optional<Image>& icon);
  // Removes the icon from the panel for good (the tray was removed).
  virtual void remove() {}
  // The handler of this tray's menu events: called on the main thread with the item id.
  void on_menu_event(std::function<void(App&, const std::string& id)> handler);

  // Back ends: an item of the menu was chosen (main thread).
  void notify_menu_event(const std::string& id);

  const std::optional<Menu>& menu() const { return menu_; }
  bool show_menu_on_left_click() const { return left_click_menu_; }

 protected:
  virtual Status do_set_menu(const Menu& menu) = 0;
  virtual Status do_set_show_menu_on_left_click(bool on) = 0;
  virtual Status do_set_visible(bool visible) = 0;
  virtual Status do_set_title(const std::string& title) = 0;
  virtual Status do_set_tooltip(const std::optional<std::string>& tooltip) = 0;
  virtual Status do_set_icon(const std::optional<Image>& icon) = 0;

 private:
  std::optional<Menu> menu_;
  bool left_click_menu_ = false;
  App& app_;
  std::string id_;
  std::function<void(App&, const std::string&)> handler_;
};

}  // namespace qm::shell
