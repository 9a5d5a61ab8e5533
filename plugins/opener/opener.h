// The link opener: web and mail links within the opener's URL scope, opened by the desktop's own
// handler (xdg-open, else gio), and files shown in the file manager (its D-Bus ShowItems, else the
// folder opened). Nothing the page sends reaches a program as an option.
#pragma once

#include <memory>
#include <string_view>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::plugins::opener {

inline constexpr std::string_view kPluginName = "opener";

// The schemes the desktop's handler may be given: "http", "https", "mailto", "tel" and "sms" links only
// (a "file:" or "javascript:" URL, or text that looks like an option, is refused).
Status check_openable_url(std::string_view url);

// Opens a checked URL with the desktop's handler, without waiting for it.
Status open_with_desktop(std::string_view url);

std::unique_ptr<shell::Plugin> make_plugin();

}  // namespace qm::plugins::opener
