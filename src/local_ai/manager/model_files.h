// The model store's rules as the generation, download and pool code reach them without an
// application handle: the store's root under the application's data folder, and the file-name rule.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "local_ai/store/model_store.h"
#include "shell/paths.h"

namespace qm::local_ai {

// "local-models" in the application's data folder, created when missing (models_dir of the store
// with the process's own folders).
inline Result<std::filesystem::path> models_dir() { return models_dir(shell::PathResolver{}); }

}  // namespace qm::local_ai
