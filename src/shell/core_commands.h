// The shell's own commands as the page reaches them: "plugin:window|…", "plugin:menu|…",
// "plugin:tray|…", "plugin:path|…", "plugin:app|…", "plugin:event|…", "plugin:webview|…" and
// "plugin:resources|…". Each group is a plugin of the shell's own, found by name like the others
// and admitted by the same access table; the page calls them through the core's global API script.
//
// Every group reads one JSON object of camelCase arguments and answers JSON; a bad argument, an
// unknown window or a handle the page does not hold answers one short sentence.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::shell {
class Invoke;
class Window;
}  // namespace qm::shell

namespace qm::shell::core {

inline constexpr std::string_view kNotOnThisPlatform = "not supported on this platform";

// A group of commands answered at once on the main thread.
class CommandGroup : public Plugin {
 public:
  using Handler = std::function<Result<nlohmann::json>(Invoke& call, const nlohmann::json& args)>;

  explicit CommandGroup(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool handle(std::string_view command, Invoke& call) override;

 protected:
  void add(std::string command, Handler handler) { handlers_.emplace(std::move(command), std::move(handler)); }
  // Commands that mean nothing on this platform.
  void add_unsupported(std::initializer_list<const char*> commands);

 private:
  std::string name_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

// The groups in the order the shell looks them up.
std::vector<std::unique_ptr<Plugin>> make_command_groups();

std::unique_ptr<Plugin> make_window_commands();
std::unique_ptr<Plugin> make_menu_commands();
std::unique_ptr<Plugin> make_tray_commands();
std::unique_ptr<Plugin> make_path_commands();
std::unique_ptr<Plugin> make_app_commands();
std::unique_ptr<Plugin> make_event_commands();
std::unique_ptr<Plugin> make_webview_commands();
std::unique_ptr<Plugin> make_resources_commands();

// Argument readers with the messages the page sees.
Result<std::string> text_arg(const nlohmann::json& args, std::string_view key);
std::optional<std::string> optional_text_arg(const nlohmann::json& args, std::string_view key, Status& error);
Result<bool> bool_arg(const nlohmann::json& args, std::string_view key);
Result<double> number_arg(const nlohmann::json& args, std::string_view key);
Result<uint32_t> rid_arg(const nlohmann::json& args, std::string_view key = "rid");
// The window a command names with "label" (the calling window when there is none).
Result<std::shared_ptr<Window>> window_arg(Invoke& call, const nlohmann::json& args, std::string_view key = "label");

}  // namespace qm::shell::core
