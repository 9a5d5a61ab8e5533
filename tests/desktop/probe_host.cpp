// The desktop application with a probe page and three probe commands, for the tests under a
// virtual display. Everything else is the application's own start: configuration, windows, tray,
// set-up, dispatcher. Lines on standard output tell the test what happened; lines on standard
// input ask for what a user would do ("close-main", "open-window", "quit"), for an event the
// native side emits to the pages ("emit <event> <json>"), or for the window system to move and
// resize a window ("place <label> <x> <y> <width> <height>", answered "PLACED <label>" once GTK has
// seen the configure event that brings the window there), or to admit a file to the asset scheme
// ("admit <path>", answered "ADMITTED ok" or "ADMITTED <error>"). "job <program>" runs a helper as the
// application runs its helper jobs (tracked, in a process group of its own) and passes its output
// on as "JOB <line>" lines; "hold-exit" makes one step of the exit clean-up hang for good after
// saying "CLEANUP held" (answered "HOLD-EXIT set"), so that the test can end the process while its
// clean-up runs. A page the application hands to
// the person's browser is reported instead of opened: "REPORT {"step":"browser","url":…}".
// The pages come from QM_PROBE_PAGES in the environment, or from the probe's own folder.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asset_protocol/asset_protocol.h"
#include "job_process/runner.h"
#include "lib/desktop.h"
#include "lib/dispatcher.h"
#include "lib/exit_cleanup.h"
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

// Moves and resizes a window from the GTK side and says "PLACED <label>" at the first configure
// event that shows the window at that place and size (main thread).
struct Placement {
  std::string label;
  int x, y, width, height;
  gulong handler = 0;
};

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* placement = static_cast<Placement*>(data);
  if (event->x == placement->x && event->y == placement->y && event->width == placement->width &&
      event->height == placement->height) {
    g_signal_handler_disconnect(widget, placement->handler);
    say("PLACED " + placement->label);
  }
  return FALSE;
}

void place(qm::shell::App& app, std::istringstream& request) {
  auto placement = std::make_unique<Placement>();
  request >> placement->label >> placement->x >> placement->y >> placement->width >> placement->height;
  auto window = app.window(placement->label);
  auto* native = window ? static_cast<GtkWidget*>(window->native_window()) : nullptr;
  if (!request || !native) return say("PLACED none");
  Placement* p = placement.get();
  p->handler = g_signal_connect_data(native, "configure-event", G_CALLBACK(on_configure), placement.release(),
                                     [](gpointer data, GClosure*) { delete static_cast<Placement*>(data); },
                                     GConnectFlags(0));
  gtk_window_move(GTK_WINDOW(native), p->x, p->y);
  (void)window->set_size(p->width, p->height);
}

// Runs `program` as a helper job until it ends, its output passed on line by line.
void run_job(std::string program) {
  std::thread([program = std::move(program)] {
    std::atomic<uint32_t> pid{0};
    std::atomic<bool> cancel{false};
    std::string pending;
    qm::job_process::JobCommand command{program, {}, std::filesystem::path(program).parent_path(), std::nullopt, {}};
    auto outcome = qm::job_process::run_job_process(command, pid, cancel, [&](std::string_view text) {
      pending.append(text);
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
        say("JOB " + pending.substr(0, end));
    });
    say(outcome ? "JOB ended " + std::to_string(outcome->exit_code) : "JOB failed " + outcome.message());
  }).detach();
}

void hold_exit() {
  qm::lib::set_exit_step(qm::lib::ExitStep::stop_lora_training, [] {
    say("CLEANUP held");
    for (;;) ::pause();
  });
  say("HOLD-EXIT set");
}

void read_requests() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("job ")) {
      run_job(line.substr(4));
      continue;
    }
    if (line == "hold-exit") {
      hold_exit();
      continue;
    }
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
      } else if (line.starts_with("emit ")) {
        std::istringstream request(line.substr(5));
        std::string event, payload;
        request >> event;
        std::getline(request >> std::ws, payload);
        app->emit(event, payload);
      } else if (line.starts_with("admit ")) {
        auto* scope = app->state<qm::asset_protocol::AssetScope>();
        auto admitted = scope ? scope->allow_file(line.substr(6)) : qm::Status(qm::fail("no asset scope"));
        say("ADMITTED " + (admitted ? std::string("ok") : admitted.message()));
      } else if (line.starts_with("place ")) {
        std::istringstream request(line.substr(6));
        place(*app, request);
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
  options.open_url = [](std::string_view url) {
    say("REPORT " + nlohmann::json{{"step", "browser"}, {"url", url}}.dump());
    return qm::ok();
  };
  const char* pages = std::getenv("QM_PROBE_PAGES");
  options.assets = std::make_shared<qm::shell::DirectoryAssetSource>(pages && *pages ? pages : QM_PROBE_PAGES);
  int code = qm::lib::start_desktop(std::vector<std::string>(argv, argv + argc), options);
  std::fflush(stdout);
  std::_Exit(code);
}
