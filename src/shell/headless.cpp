/*
 * Runs an application with no display, keeping window state in plain fields so that the effects of
 * calls can be read back. Requests go outward from a page through request() to the app's scheme
 * handler, and the answer lands in a shared Call. Messages come back through deliver() into
 * Page::receive(), which files them by channel or event name. The backend's mutex guards only the
 * woken_ flag that wake() sets; run() or pump() then drains the app's queue on the calling thread.
 * init() must come before pump() or a lookup by label or id, since these use the stored app
 * pointer.
 */
#include "shell/headless.h"

#include "shell/json_text.h"
#include "shell/origin.h"

namespace qm::shell::headless {

std::string Call::error() const {
  auto parsed = parse_json(body);
  if (parsed && parsed->is_string()) return parsed->get<std::string>();
  return {};
}

// Yields a null value when the body does not parse, so a malformed body and the text "null" look
// the same here.
nlohmann::json Call::json() const {
  auto parsed = parse_json(body);
  return parsed ? *parsed : nlohmann::json();
}

namespace {

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. For example "a:b"
// gives "a%3Ab", as ':' is 0x3A: the high half picks '3' and the low half 'A'. The unsigned type
// keeps bytes above 127 valid for isalnum and as indexes into kHex.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '!' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Page::Page(App& app, Window& window, std::string url) : app_(app), window_(window), url_(std::move(url)) {}

std::string Page::origin() const { return document_origin(url_); }

CallPtr Page::fetch(std::string uri, std::string method, Headers headers, std::string body) {
  return request(std::move(uri), std::move(method), std::move(headers), std::move(body), origin());
}

CallPtr Page::invoke_from_frame(std::string frame_origin, std::string_view command, std::string json_args) {
  return request("ipc://localhost/" + percent_encode(command), "POST", {{"Content-Type", "application/json"}},
                 std::move(json_args), frame_origin);
}

CallPtr Page::fetch_from_frame(std::string frame_origin, std::string uri, std::string method, Headers headers) {
  return request(std::move(uri), std::move(method), std::move(headers), {}, frame_origin);
}

// The common path of all page and frame requests. The returned Call may still be unfinished, so a
// caller has to check done, usually after pumping the queue.
CallPtr Page::request(std::string uri, std::string method, Headers headers, std::string body,
                      const std::string& from_origin) {
  auto call = std::make_shared<Call>();
  SchemeRequest request;
  request.uri = std::move(uri);
  request.scheme = request.uri.substr(0, request.uri.find(':'));
  request.method = std::move(method);
  request.headers = std::move(headers);
  // The engine, not the page, sets the Origin of a cross-origin request.
  std::erase_if(request.headers, [](const Header& h) { return iequals(h.first, "origin"); });
  // A same-origin GET carries no Origin header; a POST carries one even to its own origin, and so
  // does a GET to another origin.
  if (url_origin(request.uri) != from_origin || request.method != "GET")
    request.headers.emplace_back("origin", from_origin);
  // Names are lowered and values kept, so "Content-Type" reaches the handler as "content-type".
  for (auto& [key, value] : request.headers)
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  request.body = std::move(body);
  request.window_label = window_.label();
  // This is the origin of the window's page even when a frame made the request; the frame's own
  // origin travels only in the header.
  request.page_origin = origin();
  request.page_generation = window_.page_generation();
  if (!app_.serves_scheme(request.scheme)) {
    call->done = true;
    call->status = 0;  // the engine refuses an unknown scheme before any handler sees it
    return call;
  }
  // The callback shares ownership of the Call, so a late answer has somewhere to go even if the
  // caller has dropped its pointer.
  SchemeResponder responder(&app_, [call](SchemeResponse response) {
    call->done = true;
    call->status = response.status;
    call->mime = std::move(response.mime);
    call->body = std::move(response.body);
    call->headers = std::move(response.headers);
  });
  app_.handle_scheme(std::move(request), std::move(responder));
  return call;
}

CallPtr Page::invoke(std::string_view command, std::string json_args) {
  return fetch("ipc://localhost/" + percent_encode(command), "POST", {{"Content-Type", "application/json"}},
               std::move(json_args));
}

CallPtr Page::invoke_raw(std::string_view command, std::string bytes, Headers headers, std::string content_type) {
  headers.emplace_back("Content-Type", std::move(content_type));
  return fetch("ipc://localhost/" + percent_encode(command), "POST", std::move(headers), std::move(bytes));
}

uint32_t Page::make_channel() {
  uint32_t id = next_channel_++;
  // The lookup creates the empty list that receive() needs, since it drops messages for ids it
  // does not find.
  channels_[id];
  return id;
}

std::string Page::channel_arg(uint32_t id) { return "\"" + std::string(kChannelPrefix) + std::to_string(id) + "\""; }

// The reference stays valid as further channels are added, but navigate() ends it by clearing the
// map.
const std::vector<nlohmann::json>& Page::channel_messages(uint32_t id) { return channels_[id]; }

void Page::listen(std::string event) { listening_.push_back(std::move(event)); }

// The old page's state goes before the load is announced, so anything delivered during that notice
// meets the new URL and no old listeners. Recorded events and errors survive, and channel ids
// start again at 1.
void Page::navigate(std::string url) {
  url_ = std::move(url);
  listening_.clear();
  channels_.clear();
  next_channel_ = 1;
  window_.notify_page_loaded();
}

bool Page::follow(std::string url) {
  if (!app_.admit_navigation(url)) return false;
  navigate(std::move(url));
  return true;
}

void Page::receive(const PageMessage& message) {
  auto parsed = parse_json(message.json);
  if (!parsed) {
    errors_.push_back("invalid JSON from the native side: " + parsed.message());
    return;
  }
  if (message.kind == PageMessage::Kind::channel) {
    auto it = channels_.find(message.channel_id);
    if (it != channels_.end()) it->second.push_back(std::move(*parsed));
    return;
  }
  for (const auto& name : listening_)
    if (name == message.event) {
      // Returning at the first match records an event once even if listen() was called twice with
      // its name. An event nobody listens to is dropped.
      events_.push_back({message.event, std::move(*parsed)});
      return;
    }
}

// The page receives a reference to a window still under construction, which works because its
// constructor only stores it. The notices come last, once the fields are filled.
HeadlessWindow::HeadlessWindow(App& app, const WindowConfig& config)
    : Window(app, config), page_(app, *this, app.context().page_url(config.url)) {
  title_ = config.title;
  size_ = {int64_t(config.width), int64_t(config.height)};
  position_ = {int64_t(config.x.value_or(0)), int64_t(config.y.value_or(0))};
  states_.decorated = config.decorations;
  states_.resizable = config.resizable;
  states_.always_on_top = config.always_on_top;
  states_.closable = config.closable;
  states_.maximizable = config.maximizable;
  states_.minimizable = config.minimizable;
  states_.maximized = config.maximized;
  states_.fullscreen = config.fullscreen;
  notify_page_loaded();
  notify_visible(config.visible);
}

void HeadlessWindow::deliver(const PageMessage& message) { page_.receive(message); }

// A close that close_requested() turns down leaves the window as it was, with no "destroy" in the
// operations list.
void HeadlessWindow::user_close() {
  if (close_requested()) (void)do_destroy();
}

Status HeadlessWindow::do_show() {
  operations_.push_back("show");
  notify_visible(true);
  return ok();
}

Status HeadlessWindow::do_hide() {
  operations_.push_back("hide");
  notify_visible(false);
  return ok();
}

Status HeadlessWindow::do_unminimize() {
  operations_.push_back("unminimize");
  notify_minimized(false);
  return ok();
}

Status HeadlessWindow::do_set_focus() {
  operations_.push_back("focus");
  return ok();
}

Status HeadlessWindow::do_destroy() {
  operations_.push_back("destroy");
  notify_destroyed();
  return ok();
}

Status HeadlessWindow::do_set_theme(Theme theme) {
  operations_.push_back(theme == Theme::dark ? "theme:dark" : "theme:light");
  theme_ = theme;
  return ok();
}

namespace {
Monitor headless_monitor() {
  Monitor m;
  m.name = "headless-1";
  m.size = {1920, 1080};
  m.work_size = {1920, 1050};
  return m;
}
}  // namespace

Window::Geometry HeadlessWindow::geometry() const {
  Geometry g;
  g.inner_position = position_;
  g.outer_position = position_;
  g.inner_size = size_;
  g.outer_size = size_;
  return g;
}

std::optional<Monitor> HeadlessWindow::current_monitor() const { return headless_monitor(); }

Status HeadlessWindow::do_set_title(const std::string& title) {
  operations_.push_back("title");
  title_ = title;
  return ok();
}

Status HeadlessWindow::do_toggle_maximize() {
  operations_.push_back("toggle_maximize");
  states_.maximized = !states_.maximized;
  return ok();
}

Status HeadlessWindow::do_set_size(double width, double height) {
  // The casts drop the fraction, so 800.9 becomes 800.
  size_ = {int64_t(width), int64_t(height)};
  return ok();
}

bool HeadlessTray::click(const std::string& item_id) {
  if (!menu()) return false;
  const MenuItem* item = find_menu_item(*menu(), item_id);
  if (!item || !item->enabled) return false;
  notify_menu_event(item_id);
  return true;
}

std::vector<Monitor> Backend::monitors() { return {headless_monitor()}; }
std::optional<Monitor> Backend::primary_monitor() { return headless_monitor(); }

Status Backend::popup_menu(Window&, const Menu& menu, std::optional<PhysicalPosition>) {
  popped_ = menu;
  return ok();
}

bool Backend::choose_popped(const std::string& item_id) {
  if (!popped_) return false;
  const MenuItem* item = find_menu_item(*popped_, item_id);
  if (!item || !item->enabled || !item->on_activate) return false;
  // The handler is copied first because it may pop up another menu, which replaces popped_ and
  // would destroy the item while its function is running.
  auto activate = item->on_activate;
  activate();
  return true;
}

Status Backend::print(Window&) {
  ++prints_;
  return ok();
}

Status Backend::init(App& app) {
  app_ = &app;
  return ok();
}

// Setting the flag under the lock means a wake is not lost when it arrives before the loop starts
// to wait.
void Backend::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

Result<std::shared_ptr<shell::Window>> Backend::create_window(App& app, const WindowConfig& config) {
  return std::shared_ptr<shell::Window>(std::make_shared<HeadlessWindow>(app, config));
}

Result<std::shared_ptr<Tray>> Backend::create_tray(App& app, const TrayConfig& config) {
  return std::shared_ptr<Tray>(std::make_shared<HeadlessTray>(app, config));
}

Status Backend::set_app_menu(App&, const Menu&) {
  ++app_menu_sets_;
  return ok();
}

int Backend::run(App& app) {
  while (!quit_code_) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return woken_; });
      // Cleared before draining, so a wake that arrives during the drain causes another pass. A
      // task that calls quit() ends the loop once drain() returns.
      woken_ = false;
    }
    app.queue().drain();
  }
  return *quit_code_;
}

void Backend::quit(int code) { quit_code_ = code; }

size_t Backend::pump() {
  {
    std::lock_guard lock(mutex_);
    woken_ = false;
  }
  size_t total = 0;
  // Bounded: a task that keeps posting itself must not hang a test.
  for (int round = 0; round < 10000 && !app_->queue().empty(); ++round) total += app_->queue().drain();
  return total;
}

bool Backend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // A wake leaves the flag set for the next pump() to clear. At the deadline the condition gets
    // one last check, which catches a change made without a wake.
    if (!cv_.wait_until(lock, deadline, [&] { return woken_; })) return done();
  }
}

Page& Backend::page(std::string_view label) { return window(label)->page(); }

// The pointer does not own the window, so don't keep it past the window's destruction.
HeadlessWindow* Backend::window(std::string_view label) {
  return dynamic_cast<HeadlessWindow*>(app_->window(label).get());
}

HeadlessTray* Backend::tray(std::string_view id) { return dynamic_cast<HeadlessTray*>(app_->tray(id).get()); }

}  // namespace qm::shell::headless
