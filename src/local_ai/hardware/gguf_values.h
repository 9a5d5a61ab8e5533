// The values of a GGUF file's tensors, read before a model is trusted with them.
//
// A weight that is NaN or infinite does not stop a model from loading: it spreads through every
// activation and the model answers with garbage. Reading every tensor once at load turns that into
// an error that names the tensor.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace qm::local_ai::hardware {

// Ok when every floating-point value (and every block scale of a quantised tensor) is a finite
// number; otherwise "tensor <name> holds values that are not finite numbers". A file whose header
// or data cannot be read is left to the loader that follows, which reports it in its own words.
Status check_gguf_values(const std::filesystem::path& path);

}  // namespace qm::local_ai::hardware
