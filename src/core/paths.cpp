/*
 * Works out the application's folders from environment variables, falling back to places under the
 * home folder. app_dirs appends the identifier to the XDG bases, and base_folders builds its name
 * table from that result plus the bare bases. Folders are not cached; the one piece of shared
 * state is the executable override, guarded by its mutex.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace qm {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
  // An empty HOME counts as unset, so the password entry is tried next and /tmp last.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

fs::path xdg(const char* var, const fs::path& fallback) {
  const char* v = std::getenv(var);
  // The XDG rules ignore relative values.
  if (v && *v == '/') return v;
  // Unset, empty and relative values all end here: with HOME=/home/u, XDG_CACHE_HOME=cache gives
  // /home/u/.cache.
  return fallback;
}

std::mutex g_exe_mutex;
fs::path g_exe_override;

}  // namespace

AppDirs app_dirs() {
  AppDirs d;
  d.home = home_dir();
  d.config = xdg("XDG_CONFIG_HOME", d.home / ".config") / kIdentifier;
  d.data = xdg("XDG_DATA_HOME", d.home / ".local" / "share") / kIdentifier;
  d.local_data = d.data;
  d.cache = xdg("XDG_CACHE_HOME", d.home / ".cache") / kIdentifier;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  d.runtime = (rt && *rt == '/') ? fs::path(rt) / kIdentifier : d.cache / "run";
  return d;
}

std::map<std::string, fs::path> base_folders() {
  const AppDirs d = app_dirs();
  const fs::path config = xdg("XDG_CONFIG_HOME", d.home / ".config");
  const fs::path data = xdg("XDG_DATA_HOME", d.home / ".local" / "share");
  const fs::path cache = xdg("XDG_CACHE_HOME", d.home / ".cache");
  std::map<std::string, fs::path> b = {
      {"APPCONFIG", d.config}, {"APPDATA", d.data},          {"APPLOCALDATA", d.local_data},
      {"APPCACHE", d.cache},   {"APPLOG", d.data / "logs"},  {"HOME", d.home},
      {"CONFIG", config},      {"DATA", data},               {"LOCALDATA", data},
      {"CACHE", cache},        {"AUDIO", d.home / "Music"},  {"DESKTOP", d.home / "Desktop"},
      {"DOCUMENT", d.home / "Documents"}, {"DOWNLOAD", d.home / "Downloads"},
      {"PICTURE", d.home / "Pictures"},   {"PUBLIC", d.home / "Public"},
      {"TEMPLATE", d.home / "Templates"}, {"VIDEO", d.home / "Videos"},
      {"FONT", data / "fonts"},           {"EXE", d.home / ".local" / "bin"},
      {"TEMP", xdg("TMPDIR", "/tmp")},    {"RESOURCE", current_exe().parent_path()},
      {"LOG", d.data / "logs"},
  };
  // The key is left out here, while app_dirs falls back to a folder under the cache.
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') b["RUNTIME"] = rt;
  return b;
}

fs::path current_exe() {
  {
    std::lock_guard lock(g_exe_mutex);
    if (!g_exe_override.empty()) return g_exe_override;
  }
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the bare name has no parent, so RESOURCE in base_folders becomes
  // an empty path.
  return ec ? fs::path("quillmoor") : p;
}

void set_current_exe_for_tests(const fs::path& path) {
  std::lock_guard lock(g_exe_mutex);
  g_exe_override = path;
}

}  // namespace qm
