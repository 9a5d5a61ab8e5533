// One key of a GGUF file's header, read without loading the model (the chat template of a model
// file is read this way before every rendering).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::local_ai {

// The value of one string key; absent when the file is no GGUF or has no such string key.
std::optional<std::string> read_gguf_string(const std::filesystem::path& path, const char* key);

}  // namespace qm::local_ai
