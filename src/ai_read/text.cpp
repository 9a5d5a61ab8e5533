/*
 * Repairs text to valid UTF-8, turns it into code points and works on those, so that trimming,
 * counting and quoting cannot cut a character in half. The public functions share the same first
 * step, rec::utf8_lossy followed by decode; trim and quote_for_dialog then encode code points back
 * to UTF-8.
 */
#include "ai_read/text.h"

#include <cstdio>
#include <vector>

#include "records/doc.h"
#include "records/value.h"

namespace qm::ai_read {

namespace {

// The code points of valid UTF-8 text.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, which holds because callers repair the text first: C3
    // A9 gives n = 2, then 0x03 << 6 | 0x29 = U+00E9.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// U+200B to U+200F do not count as white space above, so trim leaves them in place and they appear
// as escapes here.
bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string trim(std::string_view text) {
  const std::vector<char32_t> chars = decode(rec::utf8_lossy(text));
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_white_space(chars[begin])) ++begin;
  while (end > begin && is_white_space(chars[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) rec::detail::append_utf8(out, chars[i]);
  return out;
}

std::size_t char_count(std::string_view text) { return decode(rec::utf8_lossy(text)).size(); }

std::string quote_for_dialog(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : decode(rec::utf8_lossy(text))) {
    if (c == '"') {
      out += "\\\"";
    } else if (needs_escape(c)) {
      char code[16];
      std::snprintf(code, sizeof code, "\\u{%04X}", static_cast<unsigned>(c));
      out += code;
    } else {
      rec::detail::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

}  // namespace qm::ai_read
