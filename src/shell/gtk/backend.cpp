#include "shell/gtk/backend.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "shell/app.h"
#include "shell/bridge.h"

namespace qm::shell::gtk {

namespace {

namespace fs = std::filesystem;

class GtkShell;

GdkPixbuf* pixbuf_from(const Image& image) {
  if (image.empty() || image.rgba.size() != size_t(image.width) * image.height * 4) return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                int(image.height), int(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// ---- windows ----

class WebWindow final : public Window {
 public:
  WebWindow(App& app, const WindowConfig& config, GtkShell& shell) : Window(app, config), shell_(shell) {}
  ~WebWindow() override {
    if (!window_) return;
    // The handlers must not see a window that is already being torn down.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }

  Status create();
  WebKitWebView* view() const { return view_; }
  void* native_window() const override { return window_; }

  void deliver(const PageMessage& message) override {
    if (!view_) return;
    std::string script = page_script(message);
    webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

 protected:
  Status do_show() override {
    if (!window_) return fail("window `" + label() + "` is closed");
    gtk_widget_show(window_);
    return ok();
  }
  Status do_hide() override {
    if (!window_) return fail("window `" + label() + "` is closed");
    gtk_widget_hide(window_);
    return ok();
  }
  Status do_unminimize() override {
    if (!window_) return fail("window `" + label() + "` is closed");
    gtk_window_deiconify(GTK_WINDOW(window_));
    return ok();
  }
  Status do_set_focus() override {
    if (!window_) return fail("window `" + label() + "` is closed");
    gtk_window_present(GTK_WINDOW(window_));
    return ok();
  }
  Status do_destroy() override {
    if (!window_) return fail("window `" + label() + "` is closed");
    gtk_widget_destroy(window_);  // "destroy" reports it
    return ok();
  }
  Status do_set_theme(Theme theme) override {
    // GTK 3 keeps one theme preference for the whole application; the web views follow it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == Theme::dark, nullptr);
    return ok();
  }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    auto keep = w->shared_from_this();
    return w->close_requested() ? FALSE : TRUE;
  }
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    auto keep = w->shared_from_this();
    w->window_ = nullptr;
    w->view_ = nullptr;
    w->notify_destroyed();
  }
  static void on_show(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->notify_visible(true); }
  static void on_hide(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->notify_visible(false); }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    static_cast<WebWindow*>(self)->notify_minimized(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED);
    return FALSE;
  }
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
    WindowEvent e;
    e.kind = event->in ? WindowEvent::Kind::focused : WindowEvent::Kind::blurred;
    static_cast<WebWindow*>(self)->notify_event(e);
    return FALSE;
  }
  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebWindow*>(self)->notify_page_loaded();
  }
  // The web view asks for a dragged item's data while it moves over the page; the files it carries
  // are kept until the drop. Both handlers run before the web view's own and leave the drag to it.
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    w->dragged_.clear();
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    for (gchar** uri = uris; *uri; ++uri)
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        w->dragged_.emplace_back(path);
        g_free(path);
      }
    g_strfreev(uris);
  }
  static gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (!w->dragged_.empty()) {
      WindowEvent e;
      e.kind = WindowEvent::Kind::drag_drop;
      e.paths = std::exchange(w->dragged_, {});
      w->notify_event(e);
    }
    return FALSE;
  }

  GtkShell& shell_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<std::string> dragged_;
};

// ---- tray ----

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(App& app, const TrayConfig& config) : Tray(app, config.id), config_(config) {}
  ~IndicatorTray() override { remove_icon(); }

  Status create() {
    std::string icon_name;
    std::string icon_dir;
    if (GdkPixbuf* pixbuf = pixbuf_from(config_.image)) {
      // An indicator takes its icon from a file: write the compiled-in image where only we look.
      auto runtime = app().path().app_runtime_dir();
      if (runtime) {
        fs::path dir = *runtime / "tray";
        std::error_code ec;
        fs::create_directories(dir, ec);
        icon_name = "tray-" + std::to_string(::getpid());
        icon_file_ = dir / (icon_name + ".png");
        GError* error = nullptr;
        if (!gdk_pixbuf_save(pixbuf, icon_file_.c_str(), "png", &error, nullptr)) {
          log::warn(kLogTarget, "could not write the tray icon: {}", error ? error->message : "unknown error");
          if (error) g_error_free(error);
          icon_name.clear();
          icon_file_.clear();
        } else {
          icon_dir = dir.string();
        }
      }
      g_object_unref(pixbuf);
    }
    indicator_ = app_indicator_new_with_path(id().c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir.empty() ? nullptr : icon_dir.c_str());
    if (!indicator_) return fail("could not create the tray icon");
    app_indicator_set_title(indicator_, config_.title.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return ok();
  }

  void remove_icon() {
    if (icon_file_.empty()) return;
    std::error_code ec;
    fs::remove(icon_file_, ec);
    icon_file_.clear();
  }

 protected:
  Status do_set_menu(const Menu& menu) override {
    GtkWidget* widget = gtk_menu_new();
    for (const auto& item : menu.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_object_set_data_full(G_OBJECT(entry), "qm-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
    }
    gtk_widget_show_all(widget);
    app_indicator_set_menu(indicator_, GTK_MENU(widget));
    return ok();
  }
  // Indicator hosts open the menu on a left click themselves.
  Status do_set_show_menu_on_left_click(bool) override { return ok(); }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qm-item-id"));
    if (id) static_cast<IndicatorTray*>(self)->notify_menu_event(id);
  }

  TrayConfig config_;
  AppIndicator* indicator_ = nullptr;
  fs::path icon_file_;
};

// ---- the back end ----

class GtkShell final : public shell::Backend {
 public:
  Status init(App& app) override {
    app_ = &app;
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    g_set_application_name(app.context().product_name.c_str());

    std::string data_dir, cache_dir;
    if (auto d = app.path().app_data_dir()) data_dir = (*d / "webview").string();
    if (auto c = app.path().app_cache_dir()) cache_dir = (*c / "webview").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
        cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    for (const auto& scheme : app.scheme_names()) {
      webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this, nullptr);
      // Secure, so that pages of the front-end scheme are a secure context and may call the others.
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    return ok();
  }

  void wake() override {
    // An idle source is the one GLib call that is safe from any thread and never runs inline.
    g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, this, nullptr);
  }

  Result<std::shared_ptr<Window>> create_window(App& app, const WindowConfig& config) override {
    auto window = std::make_shared<WebWindow>(app, config, *this);
    QM_TRY_VOID(window->create());
    return std::shared_ptr<Window>(window);
  }

  Result<std::shared_ptr<Tray>> create_tray(App& app, const TrayConfig& config) override {
    auto tray = std::make_shared<IndicatorTray>(app, config);
    QM_TRY_VOID(tray->create());
    trays_.push_back(tray);
    return std::shared_ptr<Tray>(tray);
  }

  // GTK 3 windows carry no menu bar of their own; the application menu is only remembered.
  Status set_app_menu(App&, const Menu&) override { return ok(); }

  int run(App&) override {
    gtk_main();
    return code_;
  }

  void quit(int code) override {
    code_ = code;
    for (auto& tray : trays_)
      if (auto t = tray.lock()) t->remove_icon();
    gtk_main_quit();
  }

  WebKitWebContext* context() const { return context_; }
  App& app() const { return *app_; }

  void add_view(WebKitWebView* view, WebWindow* window) { views_[view] = window; }
  void remove_view(WebKitWebView* view) { views_.erase(view); }
  WebKitWebView* any_view() const { return views_.empty() ? nullptr : views_.begin()->first; }

 private:
  static gboolean on_wake(gpointer self) {
    static_cast<GtkShell*>(self)->app_->queue().drain();
    return G_SOURCE_REMOVE;
  }

  static void collect_header(const char* name, const char* value, gpointer out) {
    std::string key(name);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static_cast<Headers*>(out)->emplace_back(std::move(key), value);
  }

  static void finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, gint64(response.body.size()));
    webkit_uri_scheme_response_set_status(reply, guint(response.status), nullptr);
    if (!response.mime.empty()) {
      std::string type = response.mime.substr(0, response.mime.find(';'));
      webkit_uri_scheme_response_set_content_type(reply, type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!response.mime.empty()) soup_message_headers_append(headers, "Content-Type", response.mime.c_str());
    for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    SchemeRequest r;
    r.scheme = webkit_uri_scheme_request_get_scheme(request);
    r.uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    r.method = method ? method : "GET";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
      soup_message_headers_foreach(headers, collect_header, &r.headers);
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      char buffer[64 * 1024];
      gssize n;
      while ((n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0) r.body.append(buffer, size_t(n));
      g_object_unref(body);
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (auto it = shell->views_.find(view); it != shell->views_.end()) {
      r.window_label = it->second->label();
      r.page_generation = it->second->page_generation();
    }
    if (const char* uri = view ? webkit_web_view_get_uri(view) : nullptr) r.page_origin = url_origin(uri);

    g_object_ref(request);
    SchemeResponder responder(shell->app_, [request](SchemeResponse response) {
      finish(request, response);
      g_object_unref(request);
    });
    shell->app_->handle_scheme(std::move(r), std::move(responder));
  }

  App* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<WebKitWebView*, WebWindow*> views_;
  std::vector<std::weak_ptr<IndicatorTray>> trays_;
  int code_ = 0;
};

Status WebWindow::create() {
  const WindowConfig& c = config();
  const Context& context = app().context();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, c.title.c_str());
  gtk_window_set_default_size(w, int(c.width), int(c.height));
  // A window that cannot be resized would shrink to its content's natural size without this.
  if (!c.resizable) gtk_widget_set_size_request(window_, int(c.width), int(c.height));
  gtk_window_set_resizable(w, c.resizable);
  gtk_window_set_decorated(w, c.decorations);
  gtk_window_set_deletable(w, c.closable);
  gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
  gtk_window_set_accept_focus(w, c.focusable);
  gtk_window_set_focus_on_map(w, c.focus);
  gtk_window_set_keep_above(w, c.always_on_top);
  gtk_window_set_keep_below(w, c.always_on_bottom);
  if (c.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (c.x && c.y) gtk_window_move(w, int(*c.x), int(*c.y));
  if (c.maximized) gtk_window_maximize(w);
  if (c.fullscreen) gtk_window_fullscreen(w);
  if (c.visible_on_all_workspaces) gtk_window_stick(w);
  if (context.window_icon)
    if (GdkPixbuf* icon = pixbuf_from(*context.window_icon)) {
      gtk_window_set_icon(w, icon);
      g_object_unref(icon);
    }

  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  auto add_script = [&](std::string_view source) {
    std::string text(source);
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
  };
  add_script(bridge_script());
  for (const auto& script : context.init_scripts) add_script(script);

  // The windows share one web process: the application's pages are one origin, and a second
  // process would only add to the start.
  WebKitWebView* related = shell_.any_view();
  GtkWidget* view = related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", scripts, nullptr))
                            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.context(),
                                                      "user-content-manager", scripts, nullptr));
  g_object_unref(scripts);
  view_ = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, !c.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, c.devtools.value_or(false));
  if (c.user_agent) webkit_settings_set_user_agent(settings, c.user_agent->c_str());
  if (c.background_color) {
    GdkRGBA rgba{c.background_color->r / 255.0, c.background_color->g / 255.0, c.background_color->b / 255.0,
                 c.background_color->a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: rgba(" + std::to_string(c.background_color->r) + "," +
                       std::to_string(c.background_color->g) + "," + std::to_string(c.background_color->b) + "," +
                       std::to_string(c.background_color->a / 255.0) + "); }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show(view);
  shell_.add_view(view_, this);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "show", G_CALLBACK(on_show), this);
  g_signal_connect(window_, "hide", G_CALLBACK(on_hide), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
  if (c.drag_drop_enabled) {
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drop), this);
  }
  g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget* v, gpointer shell) {
                     static_cast<GtkShell*>(shell)->remove_view(WEBKIT_WEB_VIEW(v));
                   }), &shell_);

  webkit_web_view_load_uri(view_, context.page_url(c.url).c_str());
  if (c.visible) gtk_widget_show(window_);
  return ok();
}

}  // namespace

std::unique_ptr<shell::Backend> make_backend() { return std::make_unique<GtkShell>(); }

}  // namespace qm::shell::gtk
