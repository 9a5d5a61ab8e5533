// The path resolver: the application's folders under the XDG base folders, named after the
// identifier.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace qm::shell {

class PathResolver {
 public:
  Result<std::filesystem::path> app_config_dir() const;
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> app_local_data_dir() const;
  Result<std::filesystem::path> app_cache_dir() const;
  Result<std::filesystem::path> app_log_dir() const;
  Result<std::filesystem::path> app_runtime_dir() const;
  Result<std::filesystem::path> home_dir() const;
};

}  // namespace qm::shell
