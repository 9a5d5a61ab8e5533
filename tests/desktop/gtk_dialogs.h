// Native GTK dialogs shown by this test process on a virtual display: GTK started cut off from the
// session's services, and the dialog a person would see.
#pragma once

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/x11.h"

namespace qm::testing {

// Starts GTK on `display` with no session bus (none gets started for it: GLib would end the process
// with it), no portal, no accessibility bus, settings in memory and local files only; `scratch` is
// a folder of the test's own. False when GTK cannot start.
inline bool start_isolated_gtk(const VirtualDisplay& display, const std::filesystem::path& scratch) {
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch / "no-bus").string()).c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  return gtk_init_check(nullptr, nullptr);
}

// The visible top-level window of `type` (the last one listed), or null.
inline GtkWidget* shown_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

}  // namespace qm::testing
