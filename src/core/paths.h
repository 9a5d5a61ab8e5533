// The application's folders, named after the identifier under the XDG base folders. Tests point
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR at temporary folders.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace qm {

inline constexpr const char* kIdentifier = "com.quillmoor.quillmoor";
inline constexpr const char* kProductName = "Quillmoor";

struct AppDirs {
  std::filesystem::path config;      // $XDG_CONFIG_HOME/<id>
  std::filesystem::path data;        // $XDG_DATA_HOME/<id>
  std::filesystem::path local_data;  // same as data on this platform
  std::filesystem::path cache;       // $XDG_CACHE_HOME/<id>
  std::filesystem::path runtime;     // $XDG_RUNTIME_DIR/<id>, or the cache folder without one
  std::filesystem::path home;        // $HOME
};

// Read from the environment on each call (cheap), so tests may change it between cases.
AppDirs app_dirs();

// The base folders by the names path patterns use after "$" ("APPDATA", "HOME", "AUDIO"...): the
// XDG folders and the application's own. "RUNTIME" is absent without XDG_RUNTIME_DIR.
std::map<std::string, std::filesystem::path> base_folders();

// The running executable (/proc/self/exe); tests may point it elsewhere.
std::filesystem::path current_exe();
void set_current_exe_for_tests(const std::filesystem::path& path);

}  // namespace qm
