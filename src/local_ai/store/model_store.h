// The model store: one folder tree, "local-models" under the application's data folder, that holds
// every on-device engine's model files. Names from the page become paths only through the rules
// here: a model file name is one plain file name with a known extension, a sub-folder name is one
// plain word of lower-case letters and hyphens. The text models are single GGUF files in the root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "local_ai/records/models.h"
#include "shell/paths.h"

namespace qm::local_ai {

struct TextEngine;

inline constexpr std::string_view kModelsFolder = "local-models";
// Model-file extensions, compared exactly (case matters), in the order they are tried.
inline constexpr std::string_view kModelFileExtensions[] = {
    ".gguf", ".onnx", ".bin", ".safetensors", ".mmproj", ".json", ".ckpt", ".txt", ".pt", ".pth"};
inline constexpr size_t kMaxModelFileName = 255;

// The store's root, or with `subdir` one engine's folder below it; created with every missing
// parent. Fails "no app data dir: <why>", "invalid models subdir: <name>" (anything but 'a'-'z'
// and '-', or empty) or "create models dir: <system error>".
Result<std::filesystem::path> models_dir_for(const shell::PathResolver& paths, std::optional<std::string_view> subdir);
Result<std::filesystem::path> models_dir(const shell::PathResolver& paths);

// The name itself when it is one plain model file name: a known extension, at most 255 bytes,
// no leading '.', only ASCII letters, digits, '-', '.' and '_', no "..". Otherwise
// "invalid model file name: <name>". No separator, drive colon or traversal can pass.
Result<std::string> check_model_file_name(std::string_view name);

// True when the name passes the rule and names a regular file (links followed) in `root`.
bool model_file_exists(const std::filesystem::path& root, std::string_view name);

// What an unfinished download leaves beside a model file: "<file>.part", and the part file's
// validator "<file>.part.validator".
std::filesystem::path download_part_path(const std::filesystem::path& file);
std::filesystem::path download_validator_path(const std::filesystem::path& part);

// The text models in `root`: its ".gguf" files (not the decision model's own GGUF when its head
// file is beside it), with their sizes, sorted by name byte by byte. "read models dir: <error>"
// when the folder cannot be opened; entries that cannot be read or measured are left out.
Result<std::vector<InstalledModel>> list_installed_models(const std::filesystem::path& root);

// Command "local_ai_list_models" (inline).
Result<std::vector<InstalledModel>> local_ai_list_models(const shell::PathResolver& paths);

// The body of "local_ai_delete_model" (blocking): waits for the text engine's lock and unloads the
// model when it is this file (forgetting the "text" residency slot), then removes the file and the
// leftovers of its download. A missing file is no error; "delete failed: <error>" when the file
// stays. `engine` may be null (no text engine registered); a poisoned engine lock is passed over.
Status delete_model_task(const shell::PathResolver& paths, Guarded<TextEngine>* engine, std::string_view file);

}  // namespace qm::local_ai
