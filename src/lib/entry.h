// Process entry: chooses one of the three process modes from argument 1 alone, before anything
// else runs (no GTK, no shell, no llama.cpp initialisation happens before the choice).
#pragma once

#include <string>
#include <vector>

namespace qm::lib {

enum class ProcessMode { desktop, coordinator, worker };

// Argument 1 only, exact and case-sensitive; everything else starts the desktop application.
ProcessMode select_mode(const std::vector<std::string>& args);

// Runs the chosen mode and returns the process exit code (the desktop mode ends the process from
// inside its event loop and does not normally return).
int run(const std::vector<std::string>& args);

// The desktop application's start (desktop.cpp).
int run_desktop(const std::vector<std::string>& args);

}  // namespace qm::lib
