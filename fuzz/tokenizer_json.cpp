// A tokenizer.json from outside: loading never crashes, and a tokenizer that loads encodes and
// decodes a text. The text is what follows the input's last NUL byte (a NUL cannot appear in JSON),
// or a fixed one when there is none.
#include <string_view>

#include "hf_tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  std::string_view text = "Hello, world! 123 \xc3\xa9t\xc3\xa9";
  if (const size_t nul = json.rfind('\0'); nul != std::string_view::npos) {
    text = json.substr(nul + 1);
    json = json.substr(0, nul);
  }
  auto tokenizer = qm::hf_tokenizer::Tokenizer::parse(json);
  if (!tokenizer) return 0;
  for (bool special : {true, false}) {
    const auto ids = tokenizer->encode(text, special);
    if (ids) (void)tokenizer->decode(*ids, !special);
  }
  return 0;
}
