// The desktop application as it starts for real (configuration, windows, tray, set-up, dispatcher,
// the front-end scheme's answers) with the policy-check pages as its front end. Lines on standard
// output tell the test what happened:
//   POLICY <path> <Content-Security-Policy>   for every page served
//   PAGE <path> <placeholder-left|placeholder-replaced>
//   REPORT <json>                             what the page saw
// A line "quit" on standard input ends the application.
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "assets/asset_store.h"
#include "config/context.h"
#include "lib/desktop.h"
#include "lib/dispatcher.h"

namespace qm::assets {
const EmbeddedAssetStore& csp_window_store();
}

namespace {

std::atomic<qm::shell::App*> g_app{nullptr};

void say(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, out.data(), out.size());
}

// The configuration's own store source, watched.
class Watched : public qm::shell::AssetSource {
 public:
  qm::shell::AssetResponse get(std::string_view request_path) const override {
    auto response = inner_.get(request_path);
    if (auto policy = qm::shell::find_header(response.headers, "Content-Security-Policy")) {
      say("POLICY " + std::string(request_path) + " " + std::string(*policy));
      bool left = response.body.find(qm::assets::kScriptNoncePlaceholder) != std::string::npos;
      say("PAGE " + std::string(request_path) + (left ? " placeholder-left" : " placeholder-replaced"));
    }
    return response;
  }

 private:
  qm::config::StoreAssetSource inner_{qm::assets::csp_window_store()};
};

bool commands(qm::shell::Invoke& call) {
  g_app = &call.app();
  if (call.name() == "report") {
    say("REPORT " + (call.args() ? call.args()->dump() : std::string("null")));
    call.resolver().resolve_null();
    return true;
  }
  return qm::lib::dispatch(call);
}

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line != "quit") continue;
      if (auto* app = g_app.load()) app->exit(0);
    }
  }).detach();
  std::vector<std::string> args(argv, argv + argc);
  qm::lib::DesktopOptions options;
  options.commands = commands;
  options.assets = std::make_shared<Watched>();
  int code = qm::lib::start_desktop(args, std::move(options));
  std::fflush(stdout);
  std::_Exit(code);
}
