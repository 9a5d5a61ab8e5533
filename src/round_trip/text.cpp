/*
 * Decodes UTF-8 to code points, encodes code points back, and lower-cases text by passing through
 * both, so that a multi-byte character is handled as one unit.
 */
#include "round_trip/text.h"

#include <locale.h>
#include <wctype.h>

#include "records/doc.h"
#include "records/value.h"

namespace qm::round_trip {

std::u32string utf8_scalars(std::string_view text) {
  const std::string valid = rec::utf8_lossy(text);
  std::u32string out;
  for (std::size_t i = 0; i < valid.size();) {
    auto b = static_cast<unsigned char>(valid[i]);
    // The lead byte alone can give the length because utf8_lossy has already replaced broken
    // sequences: for C3 A9, n is 2 and 0x03 << 6 | 0x29 gives U+00E9.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

std::string utf8_text(std::u32string_view scalars) {
  std::string out;
  for (char32_t c : scalars) rec::detail::append_utf8(out, c);
  return out;
}

std::string lower_text(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string lowered;
  for (char32_t c : utf8_scalars(text)) {
    if (c < 0x80) {
      lowered.push_back(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
    } else if (c == 0x212A) {  // KELVIN SIGN
      lowered.push_back(U'k');
    } else if (c == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      lowered += U"i\u0307";
    } else {
      // Without the C.UTF-8 locale, the remaining characters outside ASCII stay as they are.
      lowered.push_back(utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c);
    }
  }
  return utf8_text(lowered);
}

}  // namespace qm::round_trip
