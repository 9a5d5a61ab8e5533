// The store-review plugin. There is no store review prompt on the desktop, so the one command
// answers that no review was requested.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::plugins::review {

inline constexpr std::string_view kPluginName = "review";

struct ReviewResult {
  bool requested = false;
  std::optional<std::string> reason;  // left out of the reply when absent
};

// {"requested":...,"reason":...} in that order, "reason" left out when absent.
std::string to_json_text(const ReviewResult& r);

// The reply (JSON text) of one of the plugin's commands, or nothing when `command` is not one of them.
std::optional<Result<std::string>> call(std::string_view command);

// The plugin as the shell registers it: answers its commands "plugin:review|<command>".
std::unique_ptr<shell::Plugin> make_plugin();

}  // namespace qm::plugins::review
