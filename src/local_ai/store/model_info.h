// Command "local_ai_model_info": one installed text model's facts and the plan for loading it.
#pragma once

#include <string_view>

#include "core/result.h"
#include "local_ai/records/models.h"
#include "shell/paths.h"

namespace qm::local_ai {

// Checks the name (the store's rule), finds the file in the store ("model file not installed:
// <name>"), reads its header ("could not read GGUF header: <name>") and plans the load with the cache
// of a context between 512 and 8192 tokens; the plan's refusal is the reply when the model does not
// fit and the memory limits are enforced.
Result<ModelInfoReply> local_ai_model_info(const shell::PathResolver& paths, std::string_view file);

// Installs the hardware planner as the text engine's model-facts reader and load planner (the
// limits switch read at each plan). Call once at start, before the first generation.
void install_engine_services();

}  // namespace qm::local_ai
