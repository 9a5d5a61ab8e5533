// Turning a request's conversation into prompt text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "local_ai/engine/request.h"

struct llama_model;

namespace qm::local_ai {

// Renders the conversation with the model's chat template and opens the assistant's turn.
// `tmpl` is the file's "tokenizer.chat_template" (absent when it has none); bos and eos are the
// vocabulary's texts of those tokens. The rendering is llama.cpp's own chat-template application
// (the model's template, else the built-in "chatml"); the Jinja renderer plugs in ahead of it here.
Result<std::string> render_chat_template(const std::optional<std::string>& tmpl, const std::string& bos_text,
                                         const std::string& eos_text, const llama_model* model,
                                         const std::vector<ChatMessage>& messages);

// The conversation with its system messages folded into the first user message, for templates
// that refuse a system role; absent when there is no system message to fold.
std::optional<std::vector<ChatMessage>> fold_system_messages(const std::vector<ChatMessage>& messages);

}  // namespace qm::local_ai
