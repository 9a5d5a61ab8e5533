// The process-spawning plugin ("shell"). Only its `open` command is granted: a web, mail or
// telephone link handed to the desktop's own handler (the plugin's default scope); its other
// commands are refused by the access table and not built. (Its namespace is not "shell", which
// would hide the desktop shell's own namespace from every file that includes this one.)
#pragma once

#include <memory>
#include <string_view>

#include "shell/plugin.h"

namespace qm::plugins::shell_open {

inline constexpr std::string_view kPluginName = "shell";

std::unique_ptr<::qm::shell::Plugin> make_plugin();

}  // namespace qm::plugins::shell_open
