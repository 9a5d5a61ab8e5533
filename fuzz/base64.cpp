// base64 text from outside: decoding never crashes, with stray bits refused or ignored, and the
// strict decoding of a text is one the lenient one agrees with.
#include <cstdlib>
#include <string_view>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = qm::decode_base64(text);
  auto lenient = qm::decode_base64(text, qm::Base64StrayBits::ignore);
  if (strict && (!lenient || *lenient != *strict)) std::abort();
  return 0;
}
