// The plugins' page scripts, embedded when the program is built from plugins/<folder>/api.js (the
// deep links' from src/deep_link/api.js), in the order the configuration carries them after the
// shell core's own. Each attaches its object to window.__QUILLMOOR__ under the plugin's name.
#pragma once

#include <string_view>
#include <vector>

namespace qm::config {

struct PluginScript {
  std::string_view plugin;
  std::string_view text;
};

const std::vector<PluginScript>& plugin_api_scripts();

}  // namespace qm::config
