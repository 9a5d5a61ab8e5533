// The generation request as the engine reads it: the conversation or plain prompt, sampling
// settings, stop strings, an optional JSON schema the output must follow, and the context asked for.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qm::local_ai {

struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

struct GenerateRequest {
  std::string model_file;
  std::optional<std::vector<ChatMessage>> messages;
  std::string prompt;
  std::optional<uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> seed;
  std::vector<std::string> stop;
  // Kept in the page's member order: a schema's property order is the order the output follows.
  std::optional<nlohmann::ordered_json> json_schema;
  std::optional<uint32_t> n_ctx;
};

}  // namespace qm::local_ai
