/*
 * Hands out the application's folders as app_dirs() gives them, with an error in place of a path
 * that is empty or relative; nothing here creates a folder or checks that it exists.
 */
#include "shell/paths.h"

#include "core/paths.h"

namespace qm::shell {

namespace {
Result<std::filesystem::path> resolved(std::filesystem::path p, const char* what) {
  // A relative path would depend on the working directory of the moment, so it is refused like an
  // empty one.
  if (p.empty() || !p.is_absolute()) return fail(std::string("unknown path: the ") + what + " folder cannot be resolved");
  return p;
}
}  // namespace

Result<std::filesystem::path> PathResolver::app_config_dir() const { return resolved(app_dirs().config, "configuration"); }
Result<std::filesystem::path> PathResolver::app_data_dir() const { return resolved(app_dirs().data, "data"); }
Result<std::filesystem::path> PathResolver::app_local_data_dir() const { return resolved(app_dirs().local_data, "local data"); }
Result<std::filesystem::path> PathResolver::app_cache_dir() const { return resolved(app_dirs().cache, "cache"); }
Result<std::filesystem::path> PathResolver::app_log_dir() const {
  auto data = app_data_dir();
  // The failure is passed on as it is, so its message names the data folder.
  if (!data) return data;
  return *data / "logs";
}
Result<std::filesystem::path> PathResolver::app_runtime_dir() const { return resolved(app_dirs().runtime, "runtime"); }
Result<std::filesystem::path> PathResolver::home_dir() const { return resolved(app_dirs().home, "home"); }

}  // namespace qm::shell
