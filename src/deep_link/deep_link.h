// Links of the application's own URL scheme ("quillmoor:..."): the desktop is told that this
// program opens them (a desktop entry in the user's applications folder), the link a launch was
// started with is kept for the page ("plugin:deep-link|get_current"), and the links a second launch
// hands over reach the page as the event "deep-link://new-url".
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::shell {
class App;
}

namespace qm::deep_link {

inline constexpr std::string_view kPluginName = "deep-link";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

class DeepLinkPlugin : public shell::Plugin {
 public:
  // `args`: this process's command line, program name first.
  explicit DeepLinkPlugin(std::vector<std::string> args);

  std::string name() const override { return std::string(kPluginName); }
  // Reads the schemes from the settings ({"desktop": {"schemes": [...]}}).
  Status setup(shell::App& app, const nlohmann::json& settings) override;
  bool handle(std::string_view command, shell::Invoke& call) override;

  const std::vector<std::string>& schemes() const { return schemes_; }
  // The arguments that are links of a registered scheme, in order.
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;
  // A later launch's arguments: its links become the current ones and are sent to the page.
  void handle_arguments(shell::App& app, const std::vector<std::string>& args);
  std::vector<std::string> current() const;

  // Tells the desktop that this program opens the registered schemes.
  Status register_all() const;

 private:
  std::vector<std::string> args_;
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
};

// The plugin of an application, or nullptr when it has none.
DeepLinkPlugin* find_plugin(const shell::App& app);

// Writes "<program>-handler.desktop" into `applications` (created when missing) so that the desktop
// starts `exe` with the link as its argument; rewritten only when it changed.
Status write_desktop_entry(const std::filesystem::path& applications, const std::filesystem::path& exe,
                           const std::vector<std::string>& schemes);

}  // namespace qm::deep_link
