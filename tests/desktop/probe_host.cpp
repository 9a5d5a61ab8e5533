// The desktop application with a probe page and three probe commands, for the tests under a
// virtual display. Everything else is the application's own start: configuration, windows, tray,
// set-up, dispatcher. Lines on standard output tell the test what happened; lines on standard
// input ask for what a user would do ("close-main", "open-window", "quit").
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

}  // namespace

int main(int argc, char** argv) {
  std::thread(read_requests).detach();
  qm::lib::DesktopOptions options;
  options.commands = probe;
  options.assets = std::make_shared<qm::shell::DirectoryAssetSource>(QM_PROBE_PAGES);
  int code = qm::lib::start_desktop(std::vector<std::string>(argv, argv + argc), options);
  std::fflush(stdout);
  std::_Exit(code);
}
