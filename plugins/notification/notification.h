// Desktop notifications ("plugin:notification|…") through the freedesktop notification service
// on the session bus (org.freedesktop.Notifications): notify with title, body and icon, actions
// from registered action types reported to the page's listeners, cancel and remove by id. Keys
// with no meaning on this desktop (notification channels) answer "not supported on this
// platform"; permission is granted on a desktop.
#pragma once

#include <memory>
#include <string_view>

#include "shell/plugin.h"

namespace qm::plugins::notification {

inline constexpr std::string_view kPluginName = "notification";

std::unique_ptr<shell::Plugin> make_plugin();

}  // namespace qm::plugins::notification
