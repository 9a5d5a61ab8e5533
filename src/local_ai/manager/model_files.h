// The model store's rules as the generation command needs them: the file-name rule every model
// name passes before it touches the disk, and the store's root folder.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace qm::local_ai {

// The name itself, or "invalid model file name: <name>".
Result<std::string> check_model_file_name(const std::string& name);
// "local-models" in the application's data folder, created when missing.
Result<std::filesystem::path> models_dir();

}  // namespace qm::local_ai
