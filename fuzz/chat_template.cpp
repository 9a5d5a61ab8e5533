// A chat template from a model file: parsed and rendered for a short conversation without a crash
// (the engine's fuel and output caps bound every render).
#include <array>
#include <string_view>

#include "local_ai/chat_template/chat_template.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const std::array<qm::local_ai::chat_template::MessageView, 3> messages = {
      qm::local_ai::chat_template::MessageView{"system", "Be brief."}, qm::local_ai::chat_template::MessageView{"user", "Hi {{ x }}"},
      qm::local_ai::chat_template::MessageView{"assistant", "Hello."}};
  (void)qm::local_ai::chat_template::render_jinja_chat(source, "<s>", "</s>", messages);
  return 0;
}
