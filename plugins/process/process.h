// Process control: `exit` ends the application with the page's code and `restart` starts it anew.
// Both go through the application's ordinary exit, so the exit clean-up and every plugin's last
// work (unsaved stores) run first; a restart then replaces the process with a fresh start of the
// same program and arguments.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::plugins::process {

inline constexpr std::string_view kPluginName = "process";

// Replaces the process with `argv` (argv[0] the program); returns only on failure.
using Exec = std::function<Status(const std::vector<std::string>& argv)>;

// The program itself (/proc/self/exe) with this process's arguments.
std::vector<std::string> restart_command();
Status exec_replace(const std::vector<std::string>& argv);

// Register it after the plugins whose exit work must come before a restart.
std::unique_ptr<shell::Plugin> make_plugin(Exec exec = exec_replace);

}  // namespace qm::plugins::process
