/*
 * Puts the application together from what the builder collected, then passes events, scheme
 * requests and the exit between the back end, the windows, the plugins and the pages. The
 * builder's calls write straight into an App that exists from the start; build() brings it to life
 * and run() enters the back end's loop. Work from other threads, such as emitted events and exit
 * requests, goes through the main queue. Windows and trays share one mutex and the listeners have
 * another, since those lists can be read off the main thread.
 */
#include "shell/app.h"

#include "core/log.h"
#include "core/panic.h"
#include "shell/core_commands.h"
#include "shell/json_text.h"
#include "shell/origin.h"

namespace qm::shell {

std::shared_ptr<AppLink> link_of(App* app) { return app ? app->link() : nullptr; }

// Both "settings.html" and "/settings.html" come out as app_origin() followed by "/settings.html";
// an address that already has a scheme is returned as it is.
std::string Context::page_url(const std::string& url) const {
  if (url.find("://") != std::string::npos) return url;
  // The configured pages live under the origin of the application's own pages, whichever serves them.
  return app_origin() + (url.starts_with('/') ? url : "/" + url);
}

// These defaults let a plugin override only what it needs: set-up succeeds, no command is handled
// and events are ignored.
Status Plugin::setup(App&, const nlohmann::json&) { return ok(); }
bool Plugin::handle(std::string_view, Invoke&) { return false; }
void Plugin::on_run_event(App&, const RunEvent&) {}
void Plugin::on_window_event(Window&, const WindowEvent&) {}

App::App()
    : queue_([this] {
        // Tasks can be posted before build() hands over a back end. They wait in the queue, and
        // build() wakes the back end for them after init.
        if (backend_) backend_->wake();
      }),
      link_(std::make_shared<AppLink>(this)),
      main_thread_(std::this_thread::get_id()),
      core_plugins_(core::make_command_groups()) {}

App::~App() {
  // Other threads may still finish work for the pages (a socket's last message, an answer); from
  // here on it is dropped. The handles the pages held end with the application.
  link_->detach();
  // Called in the destructor's body, while the members are still alive, so handles close before
  // the windows, plugins and back end are torn down.
  resources_.close_all();
}

Status App::build(Context context, std::unique_ptr<Backend> backend) {
  context_ = std::move(context);
  backend_ = std::move(backend);
  // The thread that builds counts as the main thread, even if the builder was made on another. It
  // is set before init and the plugins' set-up so that on_main_thread() is already right for them.
  main_thread_ = std::this_thread::get_id();
  if (!backend_) return fail("no back end to run the shell on");
  QM_TRY_VOID(backend_->init(*this));
  // Tasks posted before the back end existed have nobody to wake for them.
  if (!queue_.empty()) backend_->wake();

  for (auto& plugin : plugins_) {
    auto it = context_.plugin_settings.find(plugin->name());
    // A plugin without an entry in the context's settings gets a null JSON value, not an empty
    // object.
    const nlohmann::json settings = it == context_.plugin_settings.end() ? nlohmann::json() : it->second;
    auto status = plugin->setup(*this, settings);
    if (!status) return fail("plugin " + plugin->name() + " failed to start: " + status.message());
  }
  // A plugin may end the application while it starts (a second launch that handed its arguments to
  // the running instance): no window, tray or set-up then; run() carries out the exit at once.
  if (exiting_.load()) return ok();

  for (const auto& config : context_.windows) {
    if (!config.create) continue;
    QM_TRY(auto window, backend_->create_window(*this, config));
    // Taken only once the window exists: the mutex is not recursive, and create_window gets the
    // application and may look up windows through it.
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(std::move(window));
  }
  if (context_.tray && !backend_->tray_host_available()) {
    // An icon nobody shows would leave no way back to a hidden window and no way to quit.
    log::warn(kLogTarget,
              "no tray icon: this desktop has no status-notifier host (org.kde.StatusNotifierWatcher reports no "
              "host registered) and no system tray; closing the main window quits instead");
  } else if (context_.tray) {
    // A missing tray host is only a warning, but a host that is there and a tray that cannot be
    // made fail the build.
    QM_TRY(auto tray, backend_->create_tray(*this, *context_.tray));
    std::lock_guard lock(windows_mutex_);
    trays_.push_back(std::move(tray));
  }

  if (setup_) {
    Status status = ok();
    // Two kinds of failure are told apart: guard_entry's result reports a panic in the hook, while
    // an ordinary failure comes back through `status`.
    if (auto panic = guard_entry([&] { status = setup_(*this); })) return fail(panic->report());
    QM_TRY_VOID(status);
  }
  return ok();
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(windows_mutex_);
  // A copy, so callers can loop without the lock. Destroying a window may lead to
  // window_destroyed(), which takes this mutex and erases from the list.
  return windows_;
}

std::shared_ptr<Tray> App::tray(std::string_view id) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& t : trays_)
    if (t->id() == id) return t;
  return nullptr;
}

Status App::add_tray(std::shared_ptr<Tray> tray) {
  std::lock_guard lock(windows_mutex_);
  // The check and the insertion share one lock, so two callers cannot both add the same id.
  for (const auto& t : trays_)
    if (t->id() == tray->id()) return fail("a tray with id " + tray->id() + " already exists");
  trays_.push_back(std::move(tray));
  return ok();
}

Result<std::shared_ptr<Tray>> App::remove_tray(std::string_view id) {
  std::shared_ptr<Tray> removed;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = std::find_if(trays_.begin(), trays_.end(), [&](const auto& t) { return t->id() == id; });
    if (it == trays_.end()) return fail("there is no tray with id " + std::string(id));
    removed = *it;
    trays_.erase(it);
  }
  // Done after the lock is released, so the tray's own removal code may call back into the
  // lookups. `removed` keeps the tray alive once it has left the list.
  removed->remove();
  return removed;
}

uint32_t App::listen(std::string event, std::string target, Channel channel) {
  std::lock_guard lock(listeners_mutex_);
  // Ids count up from 1 across all windows, not per window; the lock covers the counter as well as
  // the list.
  uint32_t id = next_listener_++;
  listeners_.push_back({id, std::move(event), std::move(target), std::move(channel)});
  return id;
}

bool App::unlisten(std::string_view window_label, std::string_view event, uint32_t id) {
  std::lock_guard lock(listeners_mutex_);
  return std::erase_if(listeners_, [&](const EventListener& l) {
           // All three must match, so a page that passes the id of another window's listener
           // removes nothing.
           return l.id == id && l.event == event && l.channel.window_label() == window_label;
         }) > 0;
}

size_t App::listener_count() const {
  std::lock_guard lock(listeners_mutex_);
  return listeners_.size();
}

void App::deliver_to_listeners(std::string_view window_label, const std::string& event, const std::string& json_text) {
  std::vector<EventListener> reached;
  {
    // window() takes windows_mutex_ while this lock is held, so the order is listeners first, then
    // windows. Code that holds windows_mutex_ must not take listeners_mutex_, or the two could
    // deadlock.
    std::lock_guard lock(listeners_mutex_);
    // A listener of a page that has been reloaded or closed is gone with it.
    std::erase_if(listeners_, [&](const EventListener& l) {
      // The generation tells a reloaded page from the one that registered, though the label is the
      // same. Stale listeners are dropped whatever event is being sent, and listener_count()
      // includes them until then.
      auto w = window(l.channel.window_label());
      return !w || w->page_generation() != l.channel.page_generation();
    });
    for (const auto& l : listeners_) {
      if (l.event != event) continue;
      // For an event sent to "main": a listener targeting "main" is reached from whichever
      // window's page it belongs to, one without a target only if its page is in "main", and one
      // on main's page that targets "tools" is not.
      bool to_it = window_label.empty() || l.target == window_label ||
                   (l.target.empty() && l.channel.window_label() == window_label);
      if (to_it) reached.push_back(l);
    }
  }
  // Sent from copies, outside the lock. The payload is inserted unquoted, so it must already be
  // valid JSON: event "saved", id 3 and payload {"n":1} give
  // {"event":"saved","id":3,"payload":{"n":1}}.
  for (const auto& l : reached)
    l.channel.send("{\"event\":" + json_quote(event) + ",\"id\":" + std::to_string(l.id) + ",\"payload\":" +
                   json_text + "}");
}

void App::window_destroyed(const std::string& label) {
  {
    // The two locks are taken one after the other, never nested, which keeps clear of the opposite
    // order used in deliver_to_listeners().
    std::lock_guard lock(windows_mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
  }
  {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [&](const EventListener& l) { return l.channel.window_label() == label; });
  }
  resources_.close_window(label);
}

Status App::set_app_menu(const Menu& menu) {
  // The menu is recorded only after the back end accepted it, so after a failure app_menu() still
  // returns the previous one.
  QM_TRY_VOID(backend_->set_app_menu(*this, menu));
  app_menu_ = menu;
  return ok();
}

void App::run_on_main(std::function<void()> task) { queue_.post(std::move(task)); }

void App::deliver(std::string_view window_label, PageMessage message) {
  for (const auto& w : windows())
    if (window_label.empty() || w->label() == window_label)
      w->post(message);
}

void App::emit(std::string_view event, std::string json_text) { emit_to({}, event, std::move(json_text)); }

void App::emit_to(std::string_view window_label, std::string_view event, std::string json_text) {
  PageMessage message;
  message.kind = PageMessage::Kind::event;
  message.event = std::string(event);
  message.json = std::move(json_text);
  // The label is copied because the caller's view may be gone when the task runs. Listeners are
  // served first, since deliver() takes the message by move.
  run_on_main([this, label = std::string(window_label), message = std::move(message)]() mutable {
    deliver_to_listeners(label, message.event, message.json);
    deliver(label, std::move(message));
  });
}

Status App::add_plugin(std::unique_ptr<Plugin> plugin) {
  auto it = context_.plugin_settings.find(plugin->name());
  const nlohmann::json settings = it == context_.plugin_settings.end() ? nlohmann::json() : it->second;
  // Unlike in build(), the plugin joins the list only after its set-up succeeded: plugin() does
  // not find it during set-up, and a failed one is destroyed on return. One added after the ready
  // event has gone round does not receive that event.
  auto status = plugin->setup(*this, settings);
  if (!status) return fail("plugin " + plugin->name() + " failed to start: " + status.message());
  plugins_.push_back(std::move(plugin));
  return ok();
}

Plugin* App::route_target(std::string_view name) const {
  // The shell's own groups are searched first, so a registered plugin with the same name is not
  // reached by this route, though plugin() still finds it.
  for (const auto& p : core_plugins_)
    if (p->name() == name) return p.get();
  return plugin(name);
}

Plugin* App::plugin(std::string_view name) const {
  for (const auto& p : plugins_)
    if (p->name() == name) return p.get();
  return nullptr;
}

std::vector<std::string> App::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.push_back(p->name());
  return names;
}

void App::window_event(Window& window, const WindowEvent& event) {
  for (const auto& hook : window_hooks_) hook(window, event);
  for (const auto& plugin : plugins_) plugin->on_window_event(window, event);
}

int App::run(RunEventHook on_run_event) {
  run_hook_ = std::move(on_run_event);
  // The loop's first event, before anything queued meanwhile (an exit asked for during the build
  // still comes after it).
  RunEvent ready;
  ready.kind = RunEvent::Kind::ready;
  if (run_hook_) guard_entry([&] { run_hook_(*this, ready); });
  // Each call is guarded on its own, so a panic in the hook or in one plugin does not keep the
  // event from the others.
  for (const auto& plugin : plugins_) guard_entry([&] { plugin->on_run_event(*this, ready); });
  return backend_->run(*this);
}

void App::exit(int code) {
  // The first call decides the code: after exit(3), a later exit(0) does nothing. The work is
  // posted even from the main thread, so the caller returns before windows are destroyed.
  if (exiting_.exchange(true)) return;
  run_on_main([this, code] { finish_exit(code); });
}

void App::finish_exit(int code) {
  // A dialog that runs a loop of its own holds this call inside that loop: once every dialog is
  // dismissed their loops return, and the exit goes on from the main loop after them.
  if (modal_dialogs_.dismiss_all()) {
    run_on_main([this, code] { finish_exit(code); });
    return;
  }
  // The hook and every plugin see exit_requested before any of them sees exit.
  for (auto kind : {RunEvent::Kind::exit_requested, RunEvent::Kind::exit}) {
    RunEvent event;
    event.kind = kind;
    event.code = code;
    if (run_hook_) guard_entry([&] { run_hook_(*this, event); });
    for (const auto& plugin : plugins_) guard_entry([&] { plugin->on_run_event(*this, event); });
  }
  for (const auto& w : windows()) {
    auto status = w->destroy();
    // A window that cannot be destroyed is only logged, so the remaining windows and quit() still
    // get their turn.
    if (!status) log::debug(kLogTarget, "destroying window {} at exit: {}", w->label(), status.message());
  }
  backend_->quit(code);
}

bool App::serves_scheme(std::string_view scheme) const {
  return scheme == kIpcScheme || scheme == context_.frontend_scheme || schemes_.contains(scheme);
}

std::vector<std::string> App::scheme_names() const {
  std::vector<std::string> names{context_.frontend_scheme, std::string(kIpcScheme)};
  for (const auto& [name, handler] : schemes_) names.push_back(name);
  return names;
}

void App::handle_scheme(SchemeRequest request, SchemeResponder responder) {
  // The built-in schemes are matched before the registered ones, so a handler registered under the
  // ipc or front-end name is never called from here.
  if (request.scheme == kIpcScheme) return answer_ipc(std::move(request), std::move(responder));
  if (request.scheme == context_.frontend_scheme) {
    SchemeResponse response;
    if (request.method != "GET" && request.method != "HEAD") {
      response.status = 405;
    } else if (context_.assets) {
      AssetResponse asset = context_.assets->get(request.path());
      response.status = asset.status;
      response.mime = std::move(asset.mime);
      response.headers = std::move(asset.headers);
      // A HEAD request gets the same status, type and headers as GET, but no body.
      if (request.method == "GET") response.body = std::move(asset.body);
    } else {
      response.status = 404;
    }
    responder.respond(std::move(response));
    return;
  }
  auto it = schemes_.find(request.scheme);
  if (it == schemes_.end()) {
    SchemeResponse response;
    response.status = 404;
    responder.respond(std::move(response));
    return;
  }
  if (!from_own_document(context_, request)) {
    log::warn(kLogTarget, "refused a request of the {} scheme from origin {}", request.scheme,
              find_header(request.headers, "origin").value_or(request.page_origin));
    responder.respond(refused_for_origin());
    return;
  }
  // Whatever the handler answers, only the application's own pages may read it.
  SchemeResponder granted(this, [this, page = std::make_shared<SchemeResponder>(std::move(responder))](
                                    SchemeResponse response) {
    // The handler holds this wrapper instead of the page's responder, so an answer given long
    // after the handler returned passes through here too.
    grant_own_origin(context_, response);
    page->respond(std::move(response));
  });
  guard_entry([&] { it->second(*this, std::move(request), std::move(granted)); });
}

bool App::is_own_url(std::string_view url) const {
  const std::string origin = document_origin(url);
  return is_own_document(context_, origin, origin);
}

bool App::admit_navigation(std::string_view url) {
  if (is_own_url(url)) return true;
  // The handler judges what it may open (web and mail links); everything else is only refused.
  log::info(kLogTarget, "a window was asked to leave the application for {}; handing it to the desktop", url);
  if (open_url_) {
    // A failure here is only logged. The result stays false even when the desktop opened the URL,
    // because the window itself must keep its page.
    auto opened = open_url_(url);
    if (!opened) log::warn(kLogTarget, "could not open {}: {}", url, opened.message());
  }
  return false;
}

// App's constructor is private and open to Builder as a friend; std::make_unique could not call
// it.
Builder::Builder() : app_(new App()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  // Registering a scheme again replaces its earlier handler.
  app_->schemes_[std::move(scheme)] = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  app_->window_hooks_.push_back(std::move(hook));
  return *this;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // This order is also the order of set-up and of event delivery; if two plugins share a name,
  // plugin() returns the first.
  app_->plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  app_->command_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::acl(AclCheck check) {
  app_->acl_ = std::move(check);
  return *this;
}

Builder& Builder::open_url_elsewhere(OpenUrlHook hook) {
  app_->open_url_ = std::move(hook);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  app_->setup_ = std::move(hook);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context, std::unique_ptr<Backend> backend) && {
  // On failure the half-built application stays with the builder and is destroyed with it. On
  // success the builder is left empty, and its other methods must not be called any more.
  QM_TRY_VOID(app_->build(std::move(context), std::move(backend)));
  return std::move(app_);
}

}  // namespace qm::shell
