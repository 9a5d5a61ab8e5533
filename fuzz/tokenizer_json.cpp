// A tokenizer.json from outside: loading never crashes, and a tokenizer that loads encodes and
// decodes a fixed text.
#include <string_view>

#include "hf_tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto tokenizer = qm::hf_tokenizer::Tokenizer::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tokenizer) return 0;
  const auto ids = tokenizer->encode("Hello, world! 123 \xc3\xa9t\xc3\xa9", true);
  (void)tokenizer->decode(ids, false);
  return 0;
}
