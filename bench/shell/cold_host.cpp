// The application's own desktop start (configuration, both windows, tray, set-up, compiled-in
// pages, dispatcher), ending the process the moment "close_splashscreen" has been handled.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/desktop.h"
#include "lib/dispatcher.h"

int main(int argc, char** argv) {
  qm::lib::DesktopOptions options;
  options.commands = [](qm::shell::Invoke& call) {
    bool handled = qm::lib::dispatch(call);
    if (call.name() == "close_splashscreen") {
      std::fflush(stdout);
      std::_Exit(0);
    }
    return handled;
  };
  return qm::lib::start_desktop(std::vector<std::string>(argv, argv + argc), options);
}
