// The install-attribution plugin. Install attribution exists only in phone stores; on the desktop
// both commands fail with a fixed message.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::plugins::attribution {

inline constexpr std::string_view kPluginName = "attribution";

// The reply (JSON text) of one of the plugin's commands, or nothing when `command` is not one of them
// (exact, case-sensitive): the call is then not handled by this plugin.
std::optional<Result<std::string>> call(std::string_view command);

// The plugin as the shell registers it: answers its commands "plugin:attribution|<command>".
std::unique_ptr<shell::Plugin> make_plugin();

}  // namespace qm::plugins::attribution
