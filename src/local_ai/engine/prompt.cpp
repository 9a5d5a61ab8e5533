/*
 * Renders a conversation to prompt text through llama.cpp's template function, and offers a way to
 * fold system messages into a user message when a template refuses them. The two are independent:
 * the caller decides whether to fold and render again.
 */
#include "local_ai/engine/prompt.h"

#include <llama.h>

#include <limits>

namespace qm::local_ai {

namespace {

Result<std::string> apply_llama_template(const llama_model* model, const std::vector<ChatMessage>& messages) {
  // The model's own template, else llama.cpp's built-in chatml (always known to it).
  const char* tmpl = llama_model_chat_template(model, nullptr);
  if (tmpl == nullptr) tmpl = "chatml";

  std::vector<llama_chat_message> chat;
  chat.reserve(messages.size());
  size_t total = 0;
  for (const auto& m : messages) {
    // llama.cpp receives C strings, which would silently end at a zero byte.
    if (m.role.find('\0') != std::string::npos)
      return fail("invalid chat message: the role holds a zero byte");
    if (m.content.find('\0') != std::string::npos)
      return fail("invalid chat message: the content holds a zero byte");
    // Only pointers are stored, so `messages` must stay unchanged until rendering is done.
    chat.push_back({m.role.c_str(), m.content.c_str()});
    total += m.role.size() + m.content.size();
  }
  // Keeps the buffer size within int32: the largest total, 536,870,911, gives 1,073,742,078 bytes.
  if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4))
    return fail("chat template failed: the conversation is too long");
  std::string out(total * 2 + 256, '\0');
  int32_t n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, out.data(), static_cast<int32_t>(out.size()));
  // A result above the buffer's size is the length needed, so the second call gets exactly that
  // much room.
  if (n > static_cast<int32_t>(out.size())) {
    out.resize(static_cast<size_t>(n));
    n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, out.data(), static_cast<int32_t>(out.size()));
  }
  if (n < 0) return fail("chat template failed: this chat template is not supported");
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Result<std::string> render_chat_template(const std::optional<std::string>&, const std::string&, const std::string&,
                                         const llama_model* model, const std::vector<ChatMessage>& messages) {
  return apply_llama_template(model, messages);
}

// Returns nothing when there is no system message, which tells the caller that a second rendering
// would be no different.
std::optional<std::vector<ChatMessage>> fold_system_messages(const std::vector<ChatMessage>& messages) {
  bool any_system = false;
  std::string system;
  for (const auto& m : messages) {
    if (m.role != "system") continue;
    if (any_system) system += "\n\n";
    system += m.content;
    any_system = true;
  }
  if (!any_system) return std::nullopt;
  std::vector<ChatMessage> out;
  bool placed = false;
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    if (!placed && m.role == "user" && !system.empty()) {
      out.push_back({"user", system + "\n\n" + m.content});
      placed = true;
      continue;
    }
    out.push_back(m);
  }
  if (!placed && !system.empty()) out.insert(out.begin(), ChatMessage{"user", system});
  return out;
}

}  // namespace qm::local_ai
