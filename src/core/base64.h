// Standard base64 (RFC 4648 alphabet with '+' and '/'), as the page sends files: the text's length a
// multiple of four and '=' only as the last one or two characters.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qm {

// The bits a short last group leaves over ("Zh==" carries "f" and four stray bits): refused, so that
// each text decodes one way only, or ignored, as lenient encoders' output is taken.
enum class Base64StrayBits { refuse, ignore };

// The decoded bytes, or what is wrong with the text: "invalid length <n>: not a multiple of 4",
// "invalid character '<c>' at offset <n>" (0x.. for a blank or control byte), "invalid padding at
// offset <n>" or "invalid last symbol at offset <n>" (stray bits, when refused).
Result<std::string> decode_base64(std::string_view text, Base64StrayBits stray_bits = Base64StrayBits::refuse);

// The bytes as standard base64, padded with '='.
std::string encode_base64(std::string_view bytes);

}  // namespace qm
