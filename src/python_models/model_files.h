// The folder of a Python model and what it holds: where each manifest file lives, whether it is in
// place, and the check before every job that the folder holds exactly the model and nothing that
// could run in its place.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "python_models/manifests.h"
#include "shell/paths.h"

namespace qm::python_models {

// "<models folder>/python/<id>" for a model of the table; "<id> is not a Python model the app
// knows", or the models folder's own failure.
Result<std::filesystem::path> python_model_dir(const shell::PathResolver& resolver, std::string_view id,
                                               ManifestTable table = builtin_manifests());

// The folder joined with each "/"-separated part of the file's path (a checked manifest's paths
// never leave the folder).
std::filesystem::path model_file_path(const std::filesystem::path& folder, const ModelFile& file);

// A regular file (links followed) of exactly the manifest's size.
bool python_model_present(const std::filesystem::path& folder, const ModelFile& file);

// Nothing when the folder holds the model intact; else "not-available", "not-downloaded", the
// stray entry's or changed file's message, or the system's error text for an unreadable file.
Status check_model_files(const std::filesystem::path& folder, const Manifest& manifest);

}  // namespace qm::python_models
