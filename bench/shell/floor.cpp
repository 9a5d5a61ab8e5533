// The floor of the cold-start benchmark: the least a WebKitGTK program does to show one page and
// hear from it. One window, one web view, one static page served from a custom scheme, whose script
// posts once to a second custom scheme; the process ends the moment that post arrives.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head>"
    "<body style=\"background:#555\"><p>floor</p><script>"
    "fetch('ipc://localhost/ready',{method:'POST',headers:{'Content-Type':'application/json'},body:'{}'});"
    "</script></body></html>";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, gssize(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, gint64(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

void ready(WebKitURISchemeRequest*, gpointer) {
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"floor", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, "floor", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", ready, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
