// What a GGUF model will cost, read from its header without touching the weights: file size,
// architecture, layer count, training context and key/value cache bytes per context token.
#pragma once

#include <filesystem>
#include <optional>

#include "local_ai/records/models.h"

namespace qm::local_ai::hardware {

// None when the file cannot be read or its header is not a GGUF header the loader accepts (see
// gguf_header.h for the bounds and rules every header must keep). Missing or unusable keys never fail:
// they leave nLayers, nCtxTrain or kvBytesPerToken at 0 and the architecture empty.
std::optional<ModelFacts> read_model_facts(const std::filesystem::path& path);

}  // namespace qm::local_ai::hardware
