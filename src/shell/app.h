// The desktop shell: the application handle every command, thread and callback reaches, and the
// builder that assembles it in a fixed order.
//
//   shell::Builder builder;
//   builder.manage(std::make_shared<StreamState>())
//          .register_uri_scheme("quillstream", stream_handler)
//          .plugin(std::make_unique<SingleInstance>(...))
//          .invoke_handler(dispatch)
//          .setup(setup_app);
//   QM_TRY(auto app, std::move(builder).build(std::move(context), shell::gtk::make_backend()));
//   return app->run(on_run_event);
//
// Building runs, in order: the back end's start, each plugin's setup in registration order, the
// windows of the context in list order, the tray, then the set-up hook.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "shell/app_link.h"
#include "shell/backend.h"
#include "shell/context.h"
#include "shell/invoke.h"
#include "shell/main_queue.h"
#include "shell/modal_dialogs.h"
#include "shell/paths.h"
#include "shell/plugin.h"
#include "shell/resources.h"
#include "shell/scheme.h"
#include "shell/state.h"
#include "shell/window.h"

namespace qm::shell {

using SetupHook = std::function<Status(App& app)>;
using RunEventHook = std::function<void(App& app, const RunEvent& event)>;
using WindowEventHook = std::function<void(Window& window, const WindowEvent& event)>;
// Hands a URL to the desktop's handler for it (the person's browser for a web page).
using OpenUrlHook = std::function<Status(std::string_view url)>;

// The scheme that carries the page's commands: POST "ipc://localhost/<command>".
inline constexpr std::string_view kIpcScheme = "ipc";

inline constexpr std::string_view kLogTarget = "quill_moor_lib::shell";

// The version of this shell, as the page asks for it ("plugin:app|shell_version").
inline constexpr std::string_view kShellVersion = "1.0.0";

// A page's listener of an event, registered through "plugin:event|listen": the event's name, the
// target it listens on (empty: any) and the channel its events reach the page on.
struct EventListener {
  uint32_t id = 0;
  std::string event;
  std::string target;
  Channel channel;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return context_; }

  // Managed state by type.
  template <typename T>
  bool manage(std::shared_ptr<T> value) { return states_.manage(std::move(value)); }
  template <typename T>
  T* state() const { return states_.get<T>(); }
  const StateRegistry& states() const { return states_; }

  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  std::shared_ptr<Tray> tray(std::string_view id) const;
  // Main thread: a tray made at run time joins the application's; removing one takes it off the
  // panel.
  Status add_tray(std::shared_ptr<Tray> tray);
  Result<std::shared_ptr<Tray>> remove_tray(std::string_view id);

  // Main thread. Replaces the application menu (an empty menu removes the default one).
  Status set_app_menu(const Menu& menu);
  const std::optional<Menu>& app_menu() const { return app_menu_; }

  // Any thread: sends an event to the pages of every window (or of one), payload as JSON text.
  void emit(std::string_view event, std::string json_text);
  void emit_to(std::string_view window_label, std::string_view event, std::string json_text);

  // Any thread: the pages' event listeners. An event emitted to every window reaches every listener
  // of its name; one emitted to a window reaches the listeners that target it, and those of that
  // window's page that target nothing in particular.
  uint32_t listen(std::string event, std::string target, Channel channel);
  bool unlisten(std::string_view window_label, std::string_view event, uint32_t id);
  size_t listener_count() const;

  // Any thread: runs `task` on the main thread, after everything posted before it.
  void run_on_main(std::function<void()> task);
  // The link that work on other threads keeps instead of this handle: it outlives the application
  // safely.
  const std::shared_ptr<AppLink>& link() const { return link_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Any thread: ends the application. Open dialogs are dismissed first; then the run-event callback
  // and the plugins see the exit request and then the exit, the windows are destroyed, and run()
  // returns `code`.
  void exit(int code);
  bool exiting() const { return exiting_.load(); }

  PathResolver path() const { return {}; }

  // Any thread: the handles each window's page holds; a window's handles close with it.
  ResourceTable& resources() { return resources_; }

  // Adds a plugin while the application runs (main thread); its setup runs now.
  Status add_plugin(std::unique_ptr<Plugin> plugin);
  Plugin* plugin(std::string_view name) const;
  std::vector<std::string> plugin_names() const;

  // Runs the loop on the main thread until exit(); returns the exit code.
  int run(RunEventHook on_run_event = {});

  // ---- for back ends (main thread) ----
  // A window's top document is about to become `url` (a link, a script, a redirect, a request for a
  // new window). True when it may: a page of the application's own origin. Any other is refused
  // and handed to the desktop's URL handler instead, so that a web page opens in the person's
  // browser (the handler refuses what it does not open).
  bool admit_navigation(std::string_view url);
  // Whether `url` is a page of the application's own origin.
  bool is_own_url(std::string_view url) const;
  // One request of a scheme that the shell serves (front end, ipc, or a registered one).
  void handle_scheme(SchemeRequest request, SchemeResponder responder);
  bool serves_scheme(std::string_view scheme) const;
  std::vector<std::string> scheme_names() const;
  void window_event(Window& window, const WindowEvent& event);
  void window_destroyed(const std::string& label);
  MainQueue& queue() { return queue_; }
  Backend& backend() { return *backend_; }
  // The modal dialogs open now, for those that show them (main thread).
  ModalDialogs& modal_dialogs() { return modal_dialogs_; }

 private:
  friend class Builder;
  App();

  Status build(Context context, std::unique_ptr<Backend> backend);
  void answer_ipc(SchemeRequest request, SchemeResponder responder);
  void route_call(Invoke& call);
  void finish_exit(int code);
  void deliver(std::string_view window_label, PageMessage message);
  void deliver_to_listeners(std::string_view window_label, const std::string& event, const std::string& json_text);
  Plugin* route_target(std::string_view name) const;

  Context context_;
  std::unique_ptr<Backend> backend_;
  MainQueue queue_;
  std::shared_ptr<AppLink> link_;
  StateRegistry states_;
  std::thread::id main_thread_;

  std::map<std::string, SchemeHandler, std::less<>> schemes_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  // The shell's own command groups ("window", "menu", "path"…), found like plugins by the page.
  std::vector<std::unique_ptr<Plugin>> core_plugins_;
  std::vector<WindowEventHook> window_hooks_;
  CommandHandler command_handler_;
  AclCheck acl_;
  OpenUrlHook open_url_;
  SetupHook setup_;
  RunEventHook run_hook_;

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<Window>> windows_;
  std::vector<std::shared_ptr<Tray>> trays_;
  std::optional<Menu> app_menu_;
  std::atomic<bool> exiting_{false};
  ModalDialogs modal_dialogs_;
  ResourceTable resources_;
  mutable std::mutex listeners_mutex_;
  std::vector<EventListener> listeners_;
  uint32_t next_listener_ = 1;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    app_->manage(std::move(value));
    return *this;
  }
  // A custom scheme with deferred replies; the handler runs on the main thread.
  Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  // Sees every window event before the plugins and the window's own listeners.
  Builder& on_window_event(WindowEventHook hook);
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // The one handler of the application's own commands.
  Builder& invoke_handler(CommandHandler handler);
  // The access check for plugin commands; without one every plugin command is refused.
  Builder& acl(AclCheck check);
  // Where a navigation away from the application's origin goes; without one it is only refused.
  Builder& open_url_elsewhere(OpenUrlHook hook);
  // Runs once on the main thread at the end of the build; its failure fails the build.
  Builder& setup(SetupHook hook);

  // Managed state registered so far (for tests of the start order).
  const StateRegistry& states() const { return app_->states(); }

  Result<std::unique_ptr<App>> build(Context context, std::unique_ptr<Backend> backend) &&;

 private:
  std::unique_ptr<App> app_;
};

}  // namespace qm::shell
