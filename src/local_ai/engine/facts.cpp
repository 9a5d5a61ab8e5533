/*
 * Reads a metadata value with two calls, one to measure it and one to copy it.
 */
#include "local_ai/engine/facts.h"

#include <llama.h>

namespace qm::local_ai {

std::optional<std::string> model_metadata_string(const llama_model* model, const char* key) {
  const int32_t length = llama_model_meta_val_str(model, key, nullptr, 0);
  if (length < 0) return std::nullopt;
  // The extra byte takes the terminating NUL, which the resize drops.
  std::string value(static_cast<size_t>(length) + 1, '\0');
  llama_model_meta_val_str(model, key, value.data(), value.size());
  value.resize(static_cast<size_t>(length));
  return value;
}

}  // namespace qm::local_ai
