// Chat template rendering: turns a conversation into the prompt text a model expects.
//
// The model's own Jinja template is rendered first (our engine, set up like Python's jinja2 with
// the functions and methods published templates call, under a fuel budget and an output cap).
// When that fails, or the model has no template, llama.cpp's chat-template application takes
// over with the model's template or its built-in "chatml" format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "local_ai/chat_template/jinja.h"

struct llama_model;

namespace qm::local_ai::chat_template {

inline constexpr uint64_t kTemplateFuel = 10'000'000;
inline constexpr size_t kTemplateOutputLimit = 16'777'216;
inline constexpr std::string_view kLogTarget = "quill_moor_lib::local_ai::engine";

// One message of the conversation as the renderer reads it; the chat records convert into this.
struct MessageView {
  std::string_view role;
  std::string_view content;
};

// The prompt for the conversation, or the fallback's error text. `chat_template` is the model
// file's "tokenizer.chat_template"; `model` may be null (the fallback then uses "chatml").
Result<std::string> render_chat_template(const std::optional<std::string>& chat_template, std::string_view bos_text,
                                         std::string_view eos_text, const llama_model* model,
                                         std::span<const MessageView> messages);

// The Jinja road alone (rewrite, parse, render, checks), with its own error texts.
Result<std::string> render_jinja_chat(std::string_view chat_template, std::string_view bos_text,
                                      std::string_view eos_text, std::span<const MessageView> messages);

// The fallback alone: llama.cpp's application of the model's template, or of "chatml".
Result<std::string> apply_llama_chat_template(const llama_model* model, std::span<const MessageView> messages);

// Turns "{% generation %}" / "{% endgeneration %}" tags into "{% if true %}" / "{% endif %}",
// keeping their whitespace-control marks; everything else is copied unchanged.
std::string rewrite_generation_tags(std::string_view source);

// The capped output buffer of a Jinja rendering.
struct TemplateOutput {
  explicit TemplateOutput(size_t limit_bytes = kTemplateOutputLimit) : limit(limit_bytes) {}
  std::string buffer;
  size_t limit;
  bool exceeded = false;
};

// Appends a piece unless the buffer would then pass its limit; then it sets the exceeded flag and
// fails with "chat template output too long".
Status cap_template_output(TemplateOutput& out, std::string_view piece);

// The environment the Jinja road renders in: fuel, value limit, raise_exception, strftime_now.
void configure_chat_environment(jinja::Environment& env);

// The variables a chat template sees: messages (maps with "role" and "content"),
// add_generation_prompt (true), bos_token, eos_token, enable_thinking (false).
std::vector<std::pair<std::string, jinja::Value>> chat_template_context(std::string_view bos_text,
                                                                        std::string_view eos_text,
                                                                        std::span<const MessageView> messages);

// Any message type with `role` and `content` texts, such as the chat records' ChatMessage.
template <typename Message>
  requires requires(const Message& m) {
    std::string_view(m.role);
    std::string_view(m.content);
  }
Result<std::string> render_chat_template(const std::optional<std::string>& chat_template, std::string_view bos_text,
                                         std::string_view eos_text, const llama_model* model,
                                         const std::vector<Message>& messages) {
  std::vector<MessageView> views;
  views.reserve(messages.size());
  for (const auto& m : messages) views.push_back({m.role, m.content});
  return render_chat_template(chat_template, bos_text, eos_text, model, std::span<const MessageView>(views));
}

}  // namespace qm::local_ai::chat_template
