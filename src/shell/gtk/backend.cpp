/*
 * Runs the application's windows, tray icons, menus, printing and page requests on GTK 3 and
 * WebKitGTK, in one main loop. Initialization comes first, since it makes the web context and
 * registers the URI schemes the pages use. A window builds its widgets in a second step after
 * construction, enters its view in the shell's map of views, and turns GTK and WebKit signals into
 * notifications to its base class. A page's request is traced through that map to the window that
 * sent it. GTK counts in logical pixels, so geometry is multiplied by the scale factor before it
 * is reported.
 */
#include "shell/gtk/backend.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// Xlib names its int result type "Status", as our result type is called.
#undef Status

#include <cctype>
#include <functional>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/origin.h"

namespace qm::shell::gtk {

namespace {

namespace fs = std::filesystem;

// Windows refer to the shell and the shell creates windows, so one has to be declared ahead.
// WebWindow::create calls into the shell and is therefore defined after GtkShell is complete.
class GtkShell;

// Answers null for an empty image or one whose byte count does not fit its size, so that GdkPixbuf
// cannot read past the data: 32 by 32 pixels need exactly 32 * 32 * 4 = 4096 bytes. The caller
// owns the result and has to unref it.
GdkPixbuf* pixbuf_from(const Image& image) {
  if (image.empty() || image.rgba.size() != size_t(image.width) * image.height * 4) return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf stays valid after the image is gone. The pixbuf
  // takes a reference to the bytes, which is why ours can be dropped right after.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                int(image.height), int(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// ---- menus ----

// What a GTK menu item carries: the item as the shell described it, and who is told when it is
// chosen.
using ChooseItem = std::function<void(const MenuItem&)>;
struct ItemData {
  MenuItem item;
  // Shared by the items of a menu and its submenus, so the handler lives as long as an item that
  // may still call it.
  std::shared_ptr<ChooseItem> choose;
};

void on_item_activate(GtkMenuItem* widget, gpointer) {
  auto* data = static_cast<ItemData*>(g_object_get_data(G_OBJECT(widget), "qm-item"));
  if (!data) return;
  // The handler may replace the menu this item belongs to: work on copies.
  MenuItem item = data->item;
  auto choose = data->choose;
  (*choose)(item);
}

// Appends the items to `menu` and calls itself for submenus. The entries are not made visible
// here: the callers follow with gtk_widget_show_all, without which the menu would come up blank.
void fill_menu(GtkWidget* menu, const std::vector<MenuItem>& items, const std::shared_ptr<ChooseItem>& choose) {
  for (const auto& item : items) {
    GtkWidget* entry = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::separator: entry = gtk_separator_menu_item_new(); break;
      case MenuItem::Kind::check:
        entry = gtk_check_menu_item_new_with_label(item.text.c_str());
        // Before the handler is connected: setting the state activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked);
        break;
      case MenuItem::Kind::submenu: {
        entry = gtk_menu_item_new_with_label(item.text.c_str());
        GtkWidget* inner = gtk_menu_new();
        // The same handler goes down with the items, so a choice at any depth arrives at one
        // place.
        fill_menu(inner, item.items, choose);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), inner);
        break;
      }
      case MenuItem::Kind::normal:
      case MenuItem::Kind::icon: entry = gtk_menu_item_new_with_label(item.text.c_str()); break;
    }
    gtk_widget_set_sensitive(entry, item.enabled);
    // A separator cannot be chosen, and an entry with a submenu may emit "activate" merely because
    // it opens, which must not count as a choice.
    if (item.kind != MenuItem::Kind::separator && item.kind != MenuItem::Kind::submenu) {
      // The widget owns this ItemData: GObject calls the deleter when the entry goes away, so
      // nobody else may free it.
      g_object_set_data_full(G_OBJECT(entry), "qm-item", new ItemData{item, choose},
                             [](gpointer data) { delete static_cast<ItemData*>(data); });
      g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
}

// GDK gives logical pixels and the shell wants physical ones: a monitor of 1280 by 720 at scale 2
// is reported as 2560 by 1440. The values are widened to 64 bits before they are multiplied. The
// work area is the part that panels leave free.
Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  const int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle area, work;
  gdk_monitor_get_geometry(m, &area);
  gdk_monitor_get_workarea(m, &work);
  // GDK may not know the model and then gives null, from which a string must not be built.
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.position = {int64_t(area.x) * scale, int64_t(area.y) * scale};
  out.size = {int64_t(area.width) * scale, int64_t(area.height) * scale};
  out.work_position = {int64_t(work.x) * scale, int64_t(work.y) * scale};
  out.work_size = {int64_t(work.width) * scale, int64_t(work.height) * scale};
  out.scale_factor = scale;
  return out;
}

// ---- windows ----

class WebWindow final : public Window {
 public:
  // Makes no widgets yet; until create() has run, window_ is null and the methods below have to
  // cope with that.
  WebWindow(App& app, const WindowConfig& config, GtkShell& shell) : Window(app, config), shell_(shell) {}
  // on_destroy calls shared_from_this, which no longer works once the last owner has let go, so
  // the signals are cut before the widget is destroyed. If GTK has already destroyed the window,
  // window_ is null and nothing is left to do.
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
  GtkWidget* widget() const { return window_; }

  // A closed window gives the default Geometry. One that is not mapped yet has no frame to
  // measure, so GTK's own position and size stand for both the outer and the inner values.
  Geometry geometry() const override {
    Geometry g;
    if (!window_) return g;
    const int scale = gtk_widget_get_scale_factor(window_);
    g.scale_factor = scale;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    g.outer_position = {int64_t(x) * scale, int64_t(y) * scale};
    g.outer_size = {int64_t(width) * scale, int64_t(height) * scale};
    if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk && gtk_widget_get_mapped(window_)) {
      // The frame the window manager draws around the window, where there is one.
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      // The origin is where the content begins, below a title bar if there is one. With a frame at
      // y = 50, a title bar of 30 and scale 2, the outer y is 100 and the inner y is (50 + 30) * 2
      // = 160.
      int ox = 0, oy = 0;
      gdk_window_get_origin(gdk, &ox, &oy);
      g.outer_position = {int64_t(frame.x) * scale, int64_t(frame.y) * scale};
      g.outer_size = {int64_t(frame.width) * scale, int64_t(frame.height) * scale};
      g.inner_position = {int64_t(ox) * scale, int64_t(oy) * scale};
      g.inner_size = {int64_t(gdk_window_get_width(gdk)) * scale, int64_t(gdk_window_get_height(gdk)) * scale};
    } else {
      g.inner_position = g.outer_position;
      g.inner_size = g.outer_size;
    }
    return g;
  }
  States states() const override {
    States st;
    if (!window_) return st;
    GtkWindow* w = GTK_WINDOW(window_);
    st.focused = gtk_window_is_active(w);
    st.maximized = gtk_window_is_maximized(w);
    // GTK 3 has no getter for this state or for "above", so both come from the flags on_state last
    // stored.
    st.fullscreen = state_ & GDK_WINDOW_STATE_FULLSCREEN;
    // Before the window is mapped the window manager has reported nothing, so the configured wish
    // is the answer until then.
    st.always_on_top = (state_ & GDK_WINDOW_STATE_ABOVE) || (!gtk_widget_get_mapped(window_) && config().always_on_top);
    st.decorated = gtk_window_get_decorated(w);
    st.resizable = gtk_window_get_resizable(w);
    st.enabled = gtk_widget_get_sensitive(window_);
    st.closable = gtk_window_get_deletable(w);
    // GTK 3 windows have no such property to ask; the configuration is the only source for these
    // two.
    st.maximizable = config().maximizable;
    st.minimizable = config().minimizable;
    return st;
  }
  std::string title() const override {
    const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return t ? t : "";
  }
  // Gives dark or light and never an empty answer. Dark is either the application's preference or
  // a theme whose name says so: "Adwaita-dark" contains "dark" once it is in lower case.
  std::optional<Theme> theme() const override {
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
                 nullptr);
    std::string theme_name = name ? name : "";
    g_free(name);
    // The cast to unsigned char matters: std::tolower is undefined for the negative values that
    // bytes outside ASCII have where char is signed.
    for (auto& c : theme_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return dark || theme_name.find("dark") != std::string::npos ? Theme::dark : Theme::light;
  }
  std::optional<Monitor> current_monitor() const override {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    // GTK makes the GDK window only when the widget is realized, so a window that was never shown
    // has no monitor.
    if (!gdk) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!m) return std::nullopt;
    return monitor_of(m);
  }

  Status popup(const Menu& menu, std::optional<PhysicalPosition> at) {
    // The menu is placed relative to the window's GDK window, so it needs one that is on the
    // screen.
    if (!window_ || !gtk_widget_get_mapped(window_)) return fail("window `" + label() + "` is not shown");
    if (popup_) gtk_widget_destroy(popup_);
    popup_ = gtk_menu_new();
    g_object_ref_sink(popup_);
    // In a page's menu each item brings its own callback, unlike the tray, which reports the
    // item's id. An item without a callback does nothing when chosen.
    auto choose = std::make_shared<ChooseItem>([](const MenuItem& item) {
      if (item.on_activate) item.on_activate();
    });
    fill_menu(popup_, menu.items, choose);
    gtk_widget_show_all(popup_);
    gtk_menu_attach_to_widget(GTK_MENU(popup_), window_, nullptr);
    if (at) {
      // The page gives physical pixels; GTK places in its own, `scale` times larger.
      const int scale = gtk_widget_get_scale_factor(window_);
      // The point is relative to the window's content: physical (300, 200) at scale 2 becomes
      // (150, 100). Both gravities are north-west, so the menu's top left corner lands on that
      // point.
      GdkRectangle rect{int(at->x / scale), int(at->y / scale), 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(popup_), gtk_widget_get_window(window_), &rect, GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(popup_), nullptr);
    }
    return ok();
  }

  std::string page_url() const override { return committed_url_; }

  void deliver(const PageMessage& message) override {
    if (!view_) return;
    std::string script = page_script(message, app().context().app_origin());
    // The length is passed explicitly, in bytes. With no callback given, nothing waits for the
    // script and its result is not looked at.
    webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

 protected:
  // Like the other operations on the widget, this fails once on_destroy has cleared window_. It
  // does not report the change itself; the "show" signal does, through on_show.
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
    // on_destroy runs inside this call, so window_ is null when it returns and a second attempt
    // answers "is closed".
    gtk_widget_destroy(window_);  // "destroy" reports it
    return ok();
  }
  Status do_set_theme(Theme theme) override {
    // GTK 3 keeps one theme preference for the whole application; the web views follow it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == Theme::dark, nullptr);
    return ok();
  }
  Status do_set_title(const std::string& title) override {
    if (!window_) return fail("window `" + label() + "` is closed");
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return ok();
  }
  Status do_toggle_maximize() override {
    if (!window_) return fail("window `" + label() + "` is closed");
    // GTK passes the wish on to the window manager, so the state read here may stay the old one
    // for a moment after the call.
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_));
    }
    return ok();
  }
  Status do_set_size(double width, double height) override {
    if (!window_) return fail("window `" + label() + "` is closed");
    // Takes logical pixels and cuts fractions, while geometry() reports physical ones: a width of
    // 800.9 is set as 800 and at scale 2 reads back as 1600.
    gtk_window_resize(GTK_WINDOW(window_), int(width), int(height));
    return ok();
  }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // A close handler may drop the last other reference to the window; this one keeps it until the
    // signal has been answered.
    auto keep = w->shared_from_this();
    // The signal's answer is the reverse of ours: FALSE lets GTK go on and destroy the window,
    // TRUE keeps it open.
    return w->close_requested() ? FALSE : TRUE;
  }
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    auto keep = w->shared_from_this();
    // The pointers are cleared before notify_destroyed, so that code called from there finds a
    // closed window and does not touch widgets that are going away.
    w->window_ = nullptr;
    w->view_ = nullptr;
    // The window holds a reference of its own to the menu, so the pointer stays valid through the
    // destroy call and is released only after it.
    if (w->popup_) {
      gtk_widget_destroy(w->popup_);
      g_object_unref(w->popup_);
      w->popup_ = nullptr;
    }
    w->notify_destroyed();
  }
  // Visibility is reported from the signals and not from do_show and do_hide, so a change that GTK
  // makes by another way is noticed too.
  static void on_show(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->notify_visible(true); }
  static void on_hide(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->notify_visible(false); }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    // Stored before the notification, so a listener that asks for states() already sees the new
    // flags.
    static_cast<WebWindow*>(self)->state_ = event->new_window_state;
    static_cast<WebWindow*>(self)->notify_minimized(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED);
    return FALSE;
  }
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
    WindowEvent e;
    // Serves both "focus-in-event" and "focus-out-event"; the event itself tells which one it was.
    e.kind = event->in ? WindowEvent::Kind::focused : WindowEvent::Kind::blurred;
    static_cast<WebWindow*>(self)->notify_event(e);
    return FALSE;
  }
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    // Only at the commit does the new document replace the old one. Earlier stages may still end
    // in a redirect, a refusal or a failure, and must not change committed_url_.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* w = static_cast<WebWindow*>(self);
    const char* uri = webkit_web_view_get_uri(view);
    w->committed_url_ = uri ? uri : "";
    w->notify_page_loaded();
  }
  // The window's top document stays on the application's origin. A request for a new window never
  // makes one here; one that leaves the origin opens in the person's browser instead. The top
  // document's navigations are judged by their response (the engine tells only there whether a
  // navigation is the top document's), after any redirect: another origin's page never commits.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (uri) (void)w->app().admit_navigation(uri);  // our own page is only refused the new window
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
    // FALSE leaves the decision to WebKit, which then loads the response. A response without a URI
    // is refused like one that is not admitted.
    if (uri && w->app().admit_navigation(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A top-level load that failed before any response: one of another origin (a host that does not
  // answer, a scheme the engine does not load, such as "mailto:") goes to the desktop instead,
  // and the window keeps its page rather than showing an error page of that origin.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // FALSE lets WebKit show its error page, which is right for the application's own URLs. TRUE,
    // further down, suppresses that page.
    if (!uri || w->app().is_own_url(uri)) return FALSE;
    // Refused by the response check above, or stopped: already dealt with.
    const bool dealt_with = g_error_matches(error, WEBKIT_POLICY_ERROR,
                                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                            g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    if (!dealt_with) (void)w->app().admit_navigation(uri);
    return TRUE;
  }
  // The web view asks for a dragged item's data while it moves over the page; the files it carries
  // are kept until the drop. Both handlers run before the web view's own and leave the drag to it.
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // The data may arrive many times during one drag; without the reset each arrival would add the
    // same paths again.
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
      // Takes the paths and leaves the list empty, so a later drop that carries no files does not
      // report these again.
      e.paths = std::exchange(w->dragged_, {});
      w->notify_event(e);
    }
    return FALSE;
  }

  // A plain reference: the shell has to outlive its windows.
  GtkShell& shell_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* popup_ = nullptr;
  // The flags of the last "window-state-event"; none are set until the first one arrives.
  GdkWindowState state_ = GdkWindowState(0);
  std::vector<std::string> dragged_;
  // The address of the document on display. Requests are credited to its origin, so it follows
  // commits and not the view's current URI, which may already name a page still loading.
  std::string committed_url_;
};

// ---- tray ----

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(App& app, const TrayConfig& config) : Tray(app, config.id), config_(config) {}
  ~IndicatorTray() override { remove_icon(); }

  // An indicator takes its icon from a file: the image is written where only we look. Each icon
  // gets a name of its own, since hosts keep icons by name. Answers (name, folder); empty without
  // an image.
  Result<std::pair<std::string, std::string>> write_icon() {
    // The previous file goes first, so a tray has at most one icon file on disk, and none if
    // writing the new one fails.
    remove_icon();
    GdkPixbuf* pixbuf = pixbuf_from(config_.image);
    // Having no image is a success with two empty strings, not an error; callers have to tell the
    // two apart.
    if (!pixbuf) return std::pair<std::string, std::string>();
    auto runtime = app().path().app_runtime_dir();
    if (!runtime) {
      g_object_unref(pixbuf);
      return runtime.error();
    }
    fs::path dir = *runtime / "tray";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The counter is shared by the trays of this process and the process id separates running
    // instances: the seventh icon of process 4321 is "tray-4321-7".
    static int counter = 0;
    std::string name = "tray-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fs::path file = dir / (name + ".png");
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail("could not write the tray icon: " + message);
    }
    icon_file_ = file;
    return std::pair<std::string, std::string>(name, dir.string());
  }

  // An icon that cannot be written is only logged and the tray is still made, with an empty icon
  // name. Only a missing indicator is a failure.
  Status create() {
    std::string icon_name;
    std::string icon_dir;
    if (auto written = write_icon()) {
      icon_name = written->first;
      icon_dir = written->second;
    } else {
      log::warn(kLogTarget, "{}", written.message());
    }
    indicator_ = app_indicator_new_with_path(id().c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir.empty() ? nullptr : icon_dir.c_str());
    if (!indicator_) return fail("could not create the tray icon");
    app_indicator_set_title(indicator_, config_.title.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return ok();
  }

  // May be called repeatedly: once icon_file_ is empty it does nothing. The destructor, remove(),
  // write_icon() and the shell's quit() all rely on that. A failed deletion is ignored.
  void remove_icon() {
    if (icon_file_.empty()) return;
    std::error_code ec;
    fs::remove(icon_file_, ec);
    icon_file_.clear();
  }

 protected:
  Status do_set_menu(const Menu& menu) override {
    GtkWidget* widget = gtk_menu_new();
    // The tray's items report their id through this tray instead of running a callback of their
    // own.
    fill_menu(widget, menu.items,
              std::make_shared<ChooseItem>([this](const MenuItem& item) { notify_menu_event(item.id); }));
    gtk_widget_show_all(widget);
    app_indicator_set_menu(indicator_, GTK_MENU(widget));
    return ok();
  }
  // Indicator hosts open the menu on a left click themselves.
  Status do_set_show_menu_on_left_click(bool) override { return ok(); }
  Status do_set_visible(bool visible) override {
    // An indicator cannot be hidden as a widget can; hosts leave out one whose status is passive.
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return ok();
  }
  Status do_set_title(const std::string& title) override {
    app_indicator_set_title(indicator_, title.c_str());
    return ok();
  }
  // Status-notifier hosts show the title as the tooltip; there is no separate one.
  Status do_set_tooltip(const std::optional<std::string>&) override { return ok(); }
  Status do_set_icon(const std::optional<Image>& icon) override {
    // No icon becomes an empty image, for which write_icon answers two empty strings, so the
    // indicator loses its icon.
    config_.image = icon.value_or(Image{});
    QM_TRY(auto written, write_icon());
    // The folder comes before the name, because the name is looked up there. It has to be set here
    // even though it does not change between icons: a tray created without an image was given no
    // folder.
    app_indicator_set_icon_theme_path(indicator_, written.second.c_str());
    app_indicator_set_icon_full(indicator_, written.first.c_str(), config_.title.c_str());
    return ok();
  }

 public:
  void remove() override {
    if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    remove_icon();
  }

 private:

  TrayConfig config_;
  AppIndicator* indicator_ = nullptr;
  // The file now on disk for this tray, or empty if there is none. It is set only after a
  // successful save.
  fs::path icon_file_;
};

// ---- the back end ----

class GtkShell final : public shell::Backend {
 public:
  // Has to succeed before a window is created: create() takes the web context from here, and the
  // pages' schemes must be registered before a page is loaded.
  Status init(App& app) override {
    app_ = &app;
    // Comes before other GTK calls. Unlike gtk_init, which ends the process when there is no
    // display, this form lets the caller report the failure.
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    g_set_application_name(app.context().product_name.c_str());

    // A folder that cannot be determined stays empty and is passed as null, which leaves the
    // choice of that folder to WebKit.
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
      // One handler serves the schemes and tells them apart by the request. WebKit keeps `this` as
      // a bare pointer, so the shell must live as long as requests can arrive.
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
    // Built in two steps because a constructor cannot return a Status, and because
    // shared_from_this, which the signal handlers use, works only once a shared pointer owns the
    // window.
    auto window = std::make_shared<WebWindow>(app, config, *this);
    QM_TRY_VOID(window->create());
    return std::shared_ptr<Window>(window);
  }

  Result<std::shared_ptr<Tray>> create_tray(App& app, const TrayConfig& config) override {
    auto tray = std::make_shared<IndicatorTray>(app, config);
    QM_TRY_VOID(tray->create());
    // Remembered weakly, so that quit() can find the trays without keeping alive one that has been
    // dropped.
    trays_.push_back(tray);
    return std::shared_ptr<Tray>(tray);
  }

  // GTK 3 windows carry no menu bar of their own; the application menu is only remembered.
  Status set_app_menu(App&, const Menu&) override { return ok(); }

  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    // May be null when the desktop marks none. The comparison below then excludes nothing and the
    // monitors come in GDK's order; otherwise the primary one leads and is not listed twice.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary) out.push_back(monitor_of(primary));
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (m && m != primary) out.push_back(monitor_of(m));
    }
    return out;
  }
  std::optional<Monitor> primary_monitor() override {
    // Without a monitor marked primary, the first one stands for it.
    auto all = monitors();
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // The scale is that of the monitor under the pointer: x = 500 on a monitor of scale 2 gives
  // 1000. Without a display, a seat or a pointer the answer is a default position.
  PhysicalPosition cursor_position() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return {};
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    int scale = 1;
    if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) scale = gdk_monitor_get_scale_factor(m);
    return {int64_t(x) * scale, int64_t(y) * scale};
  }
  Status popup_menu(Window& window, const Menu& menu, std::optional<PhysicalPosition> at) override {
    auto* w = dynamic_cast<WebWindow*>(&window);
    if (!w) return fail("window `" + window.label() + "` is not a window of this display");
    return w->popup(menu, at);
  }
  Status print(Window& window) override {
    auto* w = dynamic_cast<WebWindow*>(&window);
    // The view is gone once the window has been destroyed, even while the object itself is still
    // held.
    if (!w || !w->view()) return fail("window `" + window.label() + "` has no page to print");
    WebKitPrintOperation* operation = webkit_print_operation_new(w->view());
    GtkWindow* parent = GTK_WINDOW(w->widget());
    // The dialog runs a loop of its own until a person answers it; exit answers it with cancel.
    ModalDialogs& modals = app_->modal_dialogs();
    // opened and closed have to stay paired around the blocking call, so that the cancel function
    // is registered just as long as the dialog is up.
    const ModalDialogs::Id open = modals.opened(cancel_print_dialogs);
    webkit_print_operation_run_dialog(operation, parent);
    modals.closed(open);
    g_object_unref(operation);
    return ok();
  }
  bool tray_host_available() override { return status_notifier_host() || xembed_tray(); }

  // Returns only after quit() has ended the loop, with the code that was left there.
  int run(App&) override {
    gtk_main();
    return code_;
  }

  void quit(int code) override {
    code_ = code;
    // The icon files are removed here and not left to the destructors alone, since a tray may
    // still be held by someone when the loop ends.
    for (auto& tray : trays_)
      if (auto t = tray.lock()) t->remove_icon();
    gtk_main_quit();
  }

  WebKitWebContext* context() const { return context_; }
  App& app() const { return *app_; }

  // Answers the application's print dialogs as a person's cancel would.
  static void cancel_print_dialogs() {
    // Looked up by name, so the print dialog's own header is not needed. GTK registers the type
    // when it is first used; zero therefore means that no such dialog can be open.
    const GType print_dialog = g_type_from_name("GtkPrintUnixDialog");
    if (print_dialog == 0) return;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, print_dialog)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
    // Frees the list only; the windows in it belong to GTK.
    g_list_free(windows);
  }

  // A status-notifier host (the panel that shows indicators) has registered with the watcher.
  static bool status_notifier_host() {
    // Without a session bus, a watcher's reply or a boolean in it, the answer is false, and
    // tray_host_available then tries the X11 tray.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      log::info(kLogTarget, "no session bus: {}", error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return false;
    }
    // Blocks the caller for at most 2000 milliseconds. The flag keeps the bus from starting a
    // watcher just because we ask about one.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
      if (error) g_error_free(error);
      return false;
    }
    GVariant* value = nullptr;
    // The property arrives wrapped in a variant, which is unpacked first; its type is checked
    // because g_variant_get_boolean may be used on a boolean only.
    g_variant_get(reply, "(v)", &value);
    bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
  }
  // The older X11 system tray, which the indicator falls back to.
  static bool xembed_tray() {
    GdkDisplay* display = gdk_display_get_default();
    // On another display type, such as Wayland, there is no X connection to ask.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    // Such a tray announces itself by owning a selection named after its screen:
    // "_NET_SYSTEM_TRAY_S0" for screen 0. If nobody owns it, no tray is running.
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    Atom atom = XInternAtom(x, selection.c_str(), False);
    return XGetSelectionOwner(x, atom) != None;
  }

  void add_view(WebKitWebView* view, WebWindow* window) { views_[view] = window; }
  void remove_view(WebKitWebView* view) { views_.erase(view); }
  // Which view comes first does not matter: the caller only needs one whose web process a new view
  // can join.
  WebKitWebView* any_view() const { return views_.empty() ? nullptr : views_.begin()->first; }

 private:
  static gboolean on_wake(gpointer self) {
    // Runs the queued work on the main loop's thread. Removing the source makes it run once for
    // each wake().
    static_cast<GtkShell*>(self)->app_->queue().drain();
    return G_SOURCE_REMOVE;
  }

  static void collect_header(const char* name, const char* value, gpointer out) {
    std::string key(name);
    // Header names are case-insensitive, so "Content-Type" is stored as "content-type" and later
    // lookups need one spelling. A header sent twice stays as two entries.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static_cast<Headers*>(out)->emplace_back(std::move(key), value);
  }

  static void finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
    // The body is copied, so the stream WebKit reads from does not depend on the response object
    // staying alive.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, gint64(response.body.size()));
    webkit_uri_scheme_response_set_status(reply, guint(response.status), nullptr);
    if (!response.mime.empty()) {
      // The content type takes the bare type, while the header below keeps the parameters:
      // "text/html; charset=utf-8" is given here as "text/html". Without a semicolon, find answers
      // npos and substr takes the whole text.
      std::string type = response.mime.substr(0, response.mime.find(';'));
      webkit_uri_scheme_response_set_content_type(reply, type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!response.mime.empty()) soup_message_headers_append(headers, "Content-Type", response.mime.c_str());
    for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The reply takes over the headers, which is why they are not freed below as the reply, the
    // stream and the bytes are.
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
      // A single read may bring only part of the body, so reading goes on until it answers zero at
      // the end or a negative number on failure.
      char buffer[64 * 1024];
      gssize n;
      while ((n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0) r.body.append(buffer, size_t(n));
      g_object_unref(body);
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // A view that is not in the map leaves the label, the generation and the origin at their
    // defaults, so the request is credited to no window.
    if (auto it = shell->views_.find(view); it != shell->views_.end()) {
      r.window_label = it->second->label();
      r.page_generation = it->second->page_generation();
      // The document the window shows, not one it is still loading.
      r.page_origin = document_origin(it->second->page_url());
    }

    // The answer may come after this handler has returned, so the request is kept alive until
    // then; the callback gives the reference back once it has finished the request.
    g_object_ref(request);
    SchemeResponder responder(shell->app_, [request](SchemeResponse response) {
      finish(request, response);
      g_object_unref(request);
    });
    shell->app_->handle_scheme(std::move(r), std::move(responder));
  }

  App* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  // Finds the window behind a request's view. create() adds the entry, and the view's own
  // "destroy" signal removes it, so no entry outlives its view.
  std::map<WebKitWebView*, WebWindow*> views_;
  std::vector<std::weak_ptr<IndicatorTray>> trays_;
  int code_ = 0;
};

// Builds the window in a fixed order: properties, scripts, view, signals, then the load and the
// first show. The signals are connected before the last two steps, so that the first page's commit
// and the first "show" are not missed.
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
  // A position counts only when both coordinates are given.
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
    // The scripts go into the top document only, so embedded frames do not get the bridge from
    // here, and they run before the page's own scripts.
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
  };
  // Added first, because scripts run in the order they were added and the application's own may
  // use the bridge.
  add_script(bridge_script_for(context.app_origin()));
  for (const auto& script : context.init_scripts) add_script(script);

  // The windows share one web process: the application's pages are one origin, and a second
  // process would only add to the start.
  WebKitWebView* related = shell_.any_view();
  // A related view brings its web context along, so the context is named for the first view only.
  // The script manager is passed in both cases, as each window has its own.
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
  // WebKit wants channels from 0 to 1 where the configuration has 0 to 255: 51 becomes 0.2. The
  // window behind the view gets a colour too, since it may be visible before the view has drawn.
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
  // The view is shown by itself because gtk_widget_show on the window does not reach its children.
  // It appears when the window does.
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
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  if (c.drag_drop_enabled) {
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drop), this);
  }
  // The shell is passed as the data and not this window, so the destructor's disconnect by `this`
  // leaves the handler in place and the view still leaves the map when it is destroyed.
  g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget* v, gpointer shell) {
                     static_cast<GtkShell*>(shell)->remove_view(WEBKIT_WEB_VIEW(v));
                   }), &shell_);

  // The load only starts here and goes on in the main loop. An invisible window loads its page as
  // well and can be shown later.
  webkit_web_view_load_uri(view_, context.page_url(c.url).c_str());
  if (c.visible) gtk_widget_show(window_);
  return ok();
}

}  // namespace

std::unique_ptr<shell::Backend> make_backend() { return std::make_unique<GtkShell>(); }

}  // namespace qm::shell::gtk
