// The desktop application with a probe page and three probe commands, for the tests under a
// virtual display. Everything else is the application's own start: configuration, windows, tray,
// set-up, dispatcher. Lines on standard output tell the test what happened; lines on standard
// input ask for what a user would do ("close-main", "open-window", "quit").
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/desktop.h"
#include "lib/dispatcher.h"
#include "tray/windows.h"

namespace {

std::atomic<qm::shell::App*> g_app{nullptr};

void say(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, out.data(), out.size());
}

bool probe(qm::shell::Invoke& call) {
  g_app = &call.app();
  const std::string& name = call.name();
  if (name == "probe_stream") {
    auto channel = call.channel((*call.args())["onEvent"]);
    if (!channel) return call.resolver().reject(channel.message()), true;
    // From another thread, as long work does: three tokens, an event, the end, then the answer.
    std::thread([channel = *channel, resolver = std::move(call.resolver()), app = &call.app()]() mutable {
      for (int i = 0; i < 3; ++i) channel.send("{\"type\":\"token\",\"i\":" + std::to_string(i) + "}");
      app->emit("probe-event", "{\"from\":\"native\",\"text\":\"</script>\\u2028\"}");
      channel.send("{\"type\":\"done\"}");
      resolver.resolve_json("3");
    }).detach();
    return true;
  }
  if (name == "probe_bytes") {
    const qm::shell::RawPayload* raw = call.raw();
    if (!raw) return call.resolver().reject("expected the request's bytes"), true;
    std::string bytes(raw->bytes.rbegin(), raw->bytes.rend());
    bytes.push_back(char(qm::shell::find_header(raw->headers, "x-probe").value_or("").size()));
    call.resolver().resolve_raw(bytes);
    return true;
  }
  if (name == "probe_report") {
    say("REPORT " + call.args()->dump());
    call.resolver().resolve_null();
    return true;
  }
  return qm::lib::dispatch(call);
}

void read_requests() {
  std::string line;
  while (std::getline(std::cin, line)) {
    qm::shell::App* app = g_app.load();
    if (!app) continue;
    app->run_on_main([app, line] {
      if (line == "close-main") {
        if (auto main = app->window("main")) (void)main->close();
        auto main = app->window("main");
        say(std::string("MAIN ") + (main ? (main->is_visible() ? "visible" : "hidden") : "gone"));
      } else if (line == "open-window") {
        qm::tray::on_tray_menu_event(*app, "tray-open-window");
      } else if (line == "quit") {
        qm::tray::on_tray_menu_event(*app, "tray-quit");
      }
    });
  }
}

// A stand-in for a desktop panel: the status-notifier watcher, reporting a registered host, so that
// the application shows its tray as it does on a desktop that has one. It answers on a connection
// and a thread of its own, since the application asks it from the main thread.
const char kWatcherXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

void watcher_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer) {
  std::string property(name);
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

void serve_status_notifier_watcher() {
  std::atomic<bool> owned{false};
  std::thread([&owned] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, nullptr)
                                   : nullptr;
    g_free(address);
    if (bus) {
      static const GDBusInterfaceVTable vtable{watcher_call, watcher_property, nullptr, {}};
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                        nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
          nullptr);
      if (reply) g_variant_unref(reply);
    }
    owned = true;
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
  while (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  serve_status_notifier_watcher();
  std::thread(read_requests).detach();
  qm::lib::DesktopOptions options;
  options.commands = probe;
  options.assets = std::make_shared<qm::shell::DirectoryAssetSource>(QM_PROBE_PAGES);
  int code = qm::lib::start_desktop(std::vector<std::string>(argv, argv + argc), options);
  std::fflush(stdout);
  std::_Exit(code);
}
