// The share-sheet plugin ("vivozoz-share"). This desktop has no share sheet: the page learns so
// from can_share, share fails with a clear message, and cleanup has nothing to remove.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::plugins::vivozoz_share {

inline constexpr std::string_view kPluginName = "vivozoz-share";

// The reply (JSON text) of one of the plugin's commands, or nothing when `command` is not one of them.
std::optional<Result<std::string>> call(std::string_view command);

std::unique_ptr<shell::Plugin> make_plugin();

}  // namespace qm::plugins::vivozoz_share
