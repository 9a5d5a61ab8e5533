// Standard base64 (RFC 4648 alphabet with '+' and '/'), as the page sends pictures: the text's
// length a multiple of four, '=' only as the last one or two characters, and no stray bits in the
// last group.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::local_ocr {

// The decoded bytes, or what is wrong with the text ("invalid character '<c>' at offset <n>", ...).
Result<std::string> decode_base64(std::string_view text);

}  // namespace qm::local_ocr
