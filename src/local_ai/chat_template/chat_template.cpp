/*
 * Turns a list of role and content messages into one prompt string. render_chat_template tries the
 * given Jinja template first; without one, or when it fails, llama.cpp's own formatter takes over.
 * The Jinja path rewrites the source, renders it under limits into a capped buffer and accepts
 * only UTF-8 output. Both paths ask for the prompt to end ready for the assistant's reply.
 */
#include "local_ai/chat_template/chat_template.h"

#include <llama.h>

#include <climits>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "local_ai/chat_template/jinja_text.h"

namespace qm::local_ai::chat_template {
namespace {

// Plus and minus are Jinja's whitespace control marks, which may sit directly inside the tag
// delimiters.
bool is_trim_char(char c) {
  return c == '+' || c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_trim_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_char(s.back())) s.remove_suffix(1);
  return s;
}

// U+DC80 to U+DCFF are lone surrogates that valid UTF-8 cannot encode, so getting one from the
// decoder means bad input. The loop has no step of its own and relies on next_code_point to
// advance i.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = jinja::text::next_code_point(s, i);
    if (cp >= 0xDC80 && cp <= 0xDCFF) return false;
  }
  return true;
}

// Keeps a reference, so the TemplateOutput must outlive the sink. The failed status from write is
// how the renderer learns that the cap was hit.
class CappedSink final : public jinja::OutputSink {
 public:
  explicit CappedSink(TemplateOutput& out) : out_(out) {}
  Status write(std::string_view piece) override { return cap_template_output(out_, piece); }

 private:
  TemplateOutput& out_;
};

// Call only with text that contains a zero byte; otherwise the reported position would be npos.
std::string zero_byte_error(std::string_view text) {
  return "invalid chat message: nul byte found in provided data at position: " + std::to_string(text.find('\0'));
}

}  // namespace

// Replaces the generation block tags with an always-true condition, so the block's body still
// renders: "{%- generation -%}" becomes "{%- if true -%}" and "{% endgeneration %}" becomes "{%
// endif %}". Other tags are copied unchanged, and so is everything from an unclosed tag onwards.
std::string rewrite_generation_tags(std::string_view source) {
  if (source.find("generation") == std::string_view::npos) return std::string(source);
  std::string out;
  out.reserve(source.size() + 16);
  size_t pos = 0;
  while (true) {
    const size_t open = source.find("{%", pos);
    if (open == std::string_view::npos) break;
    const size_t close = source.find("%}", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view inner = source.substr(open + 2, close - open - 2);
    std::string_view word = trimmed(inner);
    out.append(source.substr(pos, open + 2 - pos));
    if (word == "generation" || word == "endgeneration") {
      // Only trim characters precede the word, so the first match is the word itself. For "-
      // generation -" the offset is 2, and the marks on both sides are kept.
      const size_t at = inner.find(word);
      out.append(inner.substr(0, at));
      out.append(word == "generation" ? "if true" : "endif");
      out.append(inner.substr(at + word.size()));
    } else {
      out.append(inner);
    }
    out.append("%}");
    pos = close + 2;
  }
  out.append(source.substr(pos));
  return out;
}

Status cap_template_output(TemplateOutput& out, std::string_view piece) {
  // The first test keeps the subtraction from wrapping below zero. With a limit of 10 and 7 bytes
  // stored, a piece of 3 fits and a piece of 4 is refused whole, leaving the buffer as it was.
  if (piece.size() > out.limit || out.buffer.size() > out.limit - piece.size()) {
    out.exceeded = true;
    return fail("chat template output too long");
  }
  out.buffer.append(piece);
  return ok();
}

void configure_chat_environment(jinja::Environment& env) {
  env.set_fuel(kTemplateFuel);
  // No single value may outgrow what the output could hold.
  env.set_value_limit(kTemplateOutputLimit);
  env.add_function("raise_exception", [](const jinja::Args& args) -> Result<jinja::Value> {
    if (args.positional.size() != 1 || !args.keywords.empty())
      return fail("raise_exception takes one argument");
    // The template's own message becomes the render error, which makes render_chat_template fall
    // back to llama.cpp.
    return fail(args.positional[0].str());
  });
  env.add_function("strftime_now", [](const jinja::Args& args) -> Result<jinja::Value> {
    if (args.positional.size() != 1 || !args.keywords.empty() || !args.positional[0].is_string())
      return fail("strftime_now takes one string argument");
    // A fixed date keeps prompts reproducible whatever day it is.
    return jinja::Value::string("2026-01-01");
  });
}

// Role and content are copied into owned strings, so the context does not depend on the lifetime
// of the callers' views.
std::vector<std::pair<std::string, jinja::Value>> chat_template_context(std::string_view bos_text,
                                                                        std::string_view eos_text,
                                                                        std::span<const MessageView> messages) {
  std::vector<jinja::Value> list;
  list.reserve(messages.size());
  for (const auto& m : messages) {
    list.push_back(jinja::Value::dict({{jinja::Value::string("role"), jinja::Value::string(std::string(m.role))},
                                       {jinja::Value::string("content"), jinja::Value::string(std::string(m.content))}}));
  }
  return {
      {"messages", jinja::Value::list(std::move(list))},
      {"add_generation_prompt", jinja::Value::boolean(true)},
      {"bos_token", jinja::Value::string(std::string(bos_text))},
      {"eos_token", jinja::Value::string(std::string(eos_text))},
      {"enable_thinking", jinja::Value::boolean(false)},
  };
}

Result<std::string> render_jinja_chat(std::string_view chat_template, std::string_view bos_text,
                                      std::string_view eos_text, std::span<const MessageView> messages) {
  const std::string source = rewrite_generation_tags(chat_template);
  jinja::Environment env;
  configure_chat_environment(env);
  if (Status st = env.add_template("chat", source); !st) return fail("chat template parse failed: " + st.message());
  auto tmpl = env.get_template("chat");
  if (!tmpl) return fail("chat template lookup failed: " + tmpl.message());

  const auto context = chat_template_context(bos_text, eos_text, messages);
  TemplateOutput out;
  CappedSink sink(out);
  if (Status st = env.render(**tmpl, context, sink); !st) {
    // The flag separates hitting the output cap from other render errors, whatever text the engine
    // wraps around the sink's failure.
    if (out.exceeded)
      return fail("chat template render failed: output longer than " + std::to_string(out.limit) + " bytes");
    return fail("chat template render failed: " + st.message());
  }
  if (!valid_utf8(out.buffer)) return fail("chat template render failed: output is not UTF-8");
  return std::move(out.buffer);
}

Result<std::string> apply_llama_chat_template(const llama_model* model, std::span<const MessageView> messages) {
  const char* tmpl = model ? llama_model_chat_template(model, nullptr) : nullptr;
  // A missing model, or a model without a template of its own, uses llama.cpp's built-in template
  // of this name.
  if (!tmpl) tmpl = "chatml";
  size_t total = 0;
  for (const auto& m : messages) total += m.role.size() + m.content.size();
  // Keeps the buffer size below within int32_t: at the largest total, 536870911, 2 * total + 1024
  // is 1073742846.
  if (total > static_cast<size_t>(INT32_MAX / 4)) return fail("chat template failed: the conversation is too long");
  std::vector<std::string> texts;
  texts.reserve(messages.size() * 2);
  for (const auto& m : messages) {
    // llama.cpp takes C strings, so an embedded zero byte would silently cut the message short.
    if (m.role.find('\0') != std::string_view::npos) return fail(zero_byte_error(m.role));
    if (m.content.find('\0') != std::string_view::npos) return fail(zero_byte_error(m.content));
    texts.emplace_back(m.role);
    texts.emplace_back(m.content);
  }
  std::vector<llama_chat_message> chat;
  chat.reserve(messages.size());
  // Message k has its role at 2k and its content at 2k + 1. The pointers refer into texts, which
  // must not change until the last template call is done.
  for (size_t k = 0; k < messages.size(); ++k) chat.push_back({texts[2 * k].c_str(), texts[2 * k + 1].c_str()});
  std::vector<char> buf(2 * total + 1024);
  int32_t n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buf.data(),
                                        static_cast<int32_t>(buf.size()));
  // A result larger than the buffer is the size needed, not an error. A total of 100 gives 1224
  // bytes; if 1500 come back, the buffer grows to 1500 and the template is applied again.
  if (n > static_cast<int32_t>(buf.size())) {
    buf.resize(static_cast<size_t>(n));
    n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buf.data(), n);
  }
  if (n < 0) {
    if (n == -1) return fail("chat template failed: the template is not one llama.cpp knows");
    return fail("chat template failed: llama.cpp error " + std::to_string(n));
  }
  // The string is built from the returned length, so no terminating zero is needed in the buffer.
  return std::string(buf.data(), static_cast<size_t>(n));
}

Result<std::string> render_chat_template(const std::optional<std::string>& chat_template, std::string_view bos_text,
                                         std::string_view eos_text, const llama_model* model,
                                         std::span<const MessageView> messages) {
  if (chat_template) {
    auto rendered = render_jinja_chat(*chat_template, bos_text, eos_text, messages);
    if (rendered) return rendered;
    // The Jinja error goes only to the log; the caller sees the outcome of the fallback.
    log::debug(kLogTarget, "local-ai: jinja template render failed: {}", rendered.message());
  }
  return apply_llama_chat_template(model, messages);
}

}  // namespace qm::local_ai::chat_template
