// What a GGUF model will cost, read from its header without touching the weights: file size,
// architecture, layer count, training context and key/value cache bytes per context token.
#pragma once

#include <filesystem>
#include <optional>

#include "local_ai/records/models.h"

struct gguf_context;

namespace qm::local_ai::hardware {

// None when the file's size cannot be read or its header is not a GGUF header llama.cpp accepts
// (see gguf_header.h for the bounds every header must keep). Missing or unusable keys never fail:
// they leave nLayers, nCtxTrain or kvBytesPerToken at 0 and the architecture empty.
std::optional<ModelFacts> read_model_facts(const std::filesystem::path& path);

// The facts of a parsed header, with the file's size as given.
ModelFacts model_facts_of(const gguf_context* ctx, uint64_t file_bytes);

}  // namespace qm::local_ai::hardware
