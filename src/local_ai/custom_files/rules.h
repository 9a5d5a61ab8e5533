// The rules for models the user adds: their ids ("custom-..."), the relative paths of their files,
// and which store sub-folder each runtime's models live in. The names come from the page, so the
// rules are strict: together with the store's own file-name rule they keep every path the page can
// name inside the model store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "local_ai/records/models.h"

namespace qm::local_ai::custom_files {

inline constexpr std::string_view kCustomIdPrefix = "custom-";
inline constexpr size_t kMinIdBytes = 8;
inline constexpr size_t kMaxIdBytes = 95;
inline constexpr size_t kMaxPathBytes = 511;
inline constexpr size_t kMaxPathParts = 8;
inline constexpr size_t kMaxPartBytes = 199;

// The id itself, or "invalid custom model id: <id>".
Result<std::string> check_custom_id(const std::string& id);

// The path itself, or "invalid file path: <path>".
Result<std::string> check_custom_path(const std::string& path);

// `folder` joined with each '/'-separated part of `path`, after the path rule.
Result<std::filesystem::path> custom_file_path(const std::filesystem::path& folder, const std::string& path);

// The store sub-folder of a runtime's models; none for "text" (single files in the store's root).
std::optional<std::string_view> runtime_dir_name(ModelRuntime runtime);

}  // namespace qm::local_ai::custom_files
