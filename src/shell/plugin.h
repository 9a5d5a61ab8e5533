// Shell plugins: set up in registration order while the shell is built (or when added at run
// time), answer their own commands "plugin:<name>|<command>" once the access check lets a call
// through, and see the run and window events.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/types.h"

namespace qm::shell {

class App;
class Invoke;
class Window;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // `settings`: the plugin's entry of the configuration, null when it has none. A failure fails
  // the build of the shell.
  virtual Status setup(App& app, const nlohmann::json& settings);
  // True when `command` is one of the plugin's; it then answers the call exactly once.
  virtual bool handle(std::string_view command, Invoke& call);
  virtual void on_run_event(App& app, const RunEvent& event);
  virtual void on_window_event(Window& window, const WindowEvent& event);
};

}  // namespace qm::shell
