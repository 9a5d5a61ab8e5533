// The chosen place on disk and the only way a name from the page becomes a path in it: a plain
// name of a regular file lying directly in the chosen folder (links that lead elsewhere are
// refused), and the listing the page shows of that folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "local_ai/records/models.h"

namespace qm::local_ai::model_import {

inline constexpr size_t kMaxListing = 500;

// A chosen folder, or the folder of a chosen file with that file's name.
struct ChosenPlace {
  std::filesystem::path folder;  // canonical
  std::optional<std::string> file;
};

Result<ChosenPlace> resolve_picked_path(const std::filesystem::path& path);

// The canonical path of the regular file `name` directly in `folder`, or the refusal.
Result<std::filesystem::path> check_inside_folder(const std::filesystem::path& folder,
                                                  const std::optional<std::string>& chosen, const std::string& name);

// From the last '.' on, ASCII letters lower-cased; none without a '.'.
std::optional<std::string> lower_extension(std::string_view name);
// .gguf, .safetensors, .json, .ckpt, .pt, .pth or .bin in any letter case.
bool is_importable_file(std::string_view name);

// What the chosen place holds: its regular files (importable kinds only unless `all`), never hidden
// ones, at most 500 in the order the system lists them, then sorted by name.
Result<ImportListing> list_import_folder(const std::filesystem::path& path, bool all);

}  // namespace qm::local_ai::model_import
