// UTF-8 repair, JSON string escaping and the quoting of strings in error texts.
#include <cstdio>

#include "records/doc.h"
#include "records/value.h"

namespace qm::rec {

namespace detail {

// Picks the shortest form by value and takes `c` as a valid scalar. U+FFFD, the value passed by
// the callers below, becomes EF BF BD: 0xE0 | 0xF, 0x80 | 0x3F, 0x80 | 0x3D.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Built at compile time. Entries from 0x80 up stay false, so a plain run stops at a multi-byte
// sequence and leaves its check to the caller.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

}  // namespace

// Returns `at` itself when the first byte is not plain, and the size when the rest is all plain.
// Bytes are read as unsigned because a negative char would index before the table.
std::size_t plain_run_end(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (at + 4 <= n && kPlain.plain[p[at]] && kPlain.plain[p[at + 1]] && kPlain.plain[p[at + 2]] &&
         kPlain.plain[p[at + 3]]) {
    at += 4;
  }
  while (at < n && kPlain.plain[p[at]]) ++at;
  return at;
}

namespace {

// Sequence length for a lead byte and the range of the first continuation byte (Unicode table 3-7).
bool lead_info(unsigned char c, std::size_t& len, unsigned char& lo, unsigned char& hi) {
  // Four leads narrow this range: E0 and F0 raise `lo` to refuse overlong forms, ED lowers `hi` to
  // refuse surrogates, F4 lowers it to stop at U+10FFFF. On a false return `len` is left unset.
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c == 0xE0) {
    len = 3;
    lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    len = 3;
  } else if (c == 0xED) {
    len = 3;
    hi = 0x9F;
  } else if (c == 0xF0) {
    len = 4;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    len = 4;
  } else if (c == 0xF4) {
    len = 4;
    hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

// Number of bytes at `at` that follow the lead byte's rules (lead included), up to `len`.
std::size_t matching(std::string_view s, std::size_t at, std::size_t len, unsigned char lo, unsigned char hi) {
  // Only the first continuation byte uses the lead's own range. For E2 82 41 with `len` 3 the loop
  // stops at 41 and returns 2, which is how callers see a broken sequence.
  std::size_t k = 1;
  while (k < len && at + k < s.size()) {
    const auto c = static_cast<unsigned char>(s[at + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
    ++k;
  }
  return k;
}

// Decodes the valid sequence of `len` bytes at `at`.
char32_t decode(std::string_view s, std::size_t at, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  // The mask drops the length bits of the lead, then each further byte adds six bits: E2 82 AC
  // gives 0x2, 0x82, 0x20AC.
  char32_t c = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  return c;
}

}  // namespace

// `at` must be below the size. Zero means that no complete valid sequence starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
  std::size_t len;
  unsigned char lo, hi;
  if (!lead_info(static_cast<unsigned char>(s[at]), len, lo, hi)) return 0;
  return matching(s, at, len, lo, hi) == len ? len : 0;
}

// Meant for a position where `utf8_sequence` gave 0. The result is at least 1, so the callers'
// loops advance. F0 9F 98 before "A" counts as 3 and yields one U+FFFD; ED A0 80 yields three, as
// A0 breaks ED's range.
std::size_t utf8_invalid_prefix(std::string_view s, std::size_t at) {
  std::size_t len;
  unsigned char lo, hi;
  if (!lead_info(static_cast<unsigned char>(s[at]), len, lo, hi)) return 1;
  return matching(s, at, len, lo, hi);
}

// Adds no surrounding quotes; the caller writes those. Plain runs and valid multi-byte sequences
// are copied unchanged.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t j = plain_run_end(text, i);
    out.append(text.data() + i, j - i);
    i = j;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const std::size_t len = utf8_sequence(text, i); len > 0) {
        out.append(text.data() + i, len);
        i += len;
      } else {
        append_utf8(out, 0xFFFD);
        i += utf8_invalid_prefix(text, i);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
}

namespace {

// Characters that error texts show escaped rather than as themselves: controls, format characters,
// line and paragraph separators, private use, non-characters, and combining marks that would attach
// to the quote before them.
bool shown_escaped(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
  if (c >= 0x300 && c <= 0x36F) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  // Stops short of U+FFFD, so that the replacement for invalid bytes shows as itself.
  if (c >= 0xFFF0 && c <= 0xFFFC) return true;
  // Tests the low 16 bits, which catches the last two code points of each plane, such as U+FFFE
  // and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return true;
  if (c >= 0xF0000) return true;
  return false;
}

}  // namespace

// Works like `append_escaped` but adds the quotes and writes code points in braces, so the result
// is for people to read and is not JSON.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t j = plain_run_end(text, i); j > i) {
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t len = 1;
    bool invalid = false;
    if (b < 0x80) {
      c = b;
    } else if ((len = utf8_sequence(text, i)) > 0) {
      c = decode(text, i, len);
    } else {
      c = 0xFFFD;
      invalid = true;
      // `utf8_sequence` has just set `len` to 0; without a new value the loop would not advance.
      len = utf8_invalid_prefix(text, i);
    }
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (shown_escaped(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else if (invalid) {
          append_utf8(out, c);
        } else {
          out.append(text.data() + i, len);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace detail

// Has its own ASCII loop because quotes and controls pass unchanged here, whereas `plain_run_end`
// would stop at them. `bytes` must not point into `out`, which may reallocate.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.data() + i, j - i);
    i = j;
    if (i >= bytes.size()) break;
    if (const std::size_t len = detail::utf8_sequence(bytes, i); len > 0) {
      out.append(bytes.data() + i, len);
      i += len;
    } else {
      detail::append_utf8(out, 0xFFFD);
      i += detail::utf8_invalid_prefix(bytes, i);
    }
  }
}

// The result equals the input exactly when the input is valid UTF-8, so callers can use the
// comparison as a validity test.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

}  // namespace qm::rec
