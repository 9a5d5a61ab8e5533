// A shell plugin whose commands answer at once with a fixed reply computed from the command name
// alone (the desktop stand-ins for phone-only store features).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::plugins {

// `reply` gives the JSON text or failure of one of the plugin's commands, or nothing when the
// name is not one of them (the call is then left unhandled).
using FixedReply = std::function<std::optional<Result<std::string>>(std::string_view command)>;

std::unique_ptr<shell::Plugin> make_fixed_reply_plugin(std::string name, FixedReply reply);

}  // namespace qm::plugins
