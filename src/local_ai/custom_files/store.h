// Where a user-added model lives in the model store, and paths as text for the page and for
// registry keys.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"
#include "shell/paths.h"

namespace qm::local_ai::custom_files {

// The folder of custom model `id` in the store's "custom" sub-folder. Only the sub-folder is
// created, not the model's own folder.
Result<std::filesystem::path> custom_model_dir(const shell::PathResolver& resolver, const std::string& id);

// A path as text; invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace qm::local_ai::custom_files
