// Where user-added models live in the model store: the store folder of a runtime and the folder of
// one custom model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::local_ai::custom_files {

// The store's root ("local-models" in the data folder), joined with `subdir` when given; created
// with its parents. A sub-folder is one word of 'a'..'z' and '-' ("invalid models subdir: <name>").
Result<std::filesystem::path> store_dir(std::optional<std::string_view> subdir);

// The folder of custom model `id` in the store's "custom" sub-folder. Only the sub-folder is
// created, not the model's own folder.
Result<std::filesystem::path> custom_model_dir(const std::string& id);

// A path as text for the page and for registry keys; invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace qm::local_ai::custom_files
