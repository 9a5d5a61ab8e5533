// One string of the loaded model's metadata, as llama.cpp keeps it in memory. The chat template is
// read this way before every rendering: parsing the file's header again, as this once did, took
// 40-80 ms on the way to the first token for a 32,000-token vocabulary, and grows with the vocabulary.
#pragma once

#include <optional>
#include <string>

struct llama_model;

namespace qm::local_ai {

// The value of one key; absent when the model has no such key.
std::optional<std::string> model_metadata_string(const llama_model* model, const char* key);

}  // namespace qm::local_ai
