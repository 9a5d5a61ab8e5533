/*
 * Treats byte strings as sequences of code points and builds the string methods, literal decoding
 * and repr output on top of that. Reading goes through next_code_point and writing through
 * append_code_point; the second undoes the first byte for byte, so text that is only passed along
 * keeps its exact bytes. Several functions take a shortcut for pure ASCII input, and that shortcut
 * must give the same answer as the general path below it. Classification and case mapping outside
 * ASCII ask one cached locale, the only shared state here. Bad separators and bad escapes are
 * reported through Result.
 */
#include "local_ai/chat_template/jinja_text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qm::local_ai::chat_template::jinja::text {
namespace {

// Unicode classification and case mapping come from the C library's UTF-8 locale; without it
// only ASCII is classified.
locale_t utf8_locale() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // handle then stays in use for the life of the process.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // The second name serves systems that lack the first. If both fail, the null is cached too and
    // no later call tries again, so callers must test for null before using an _l function.
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

bool is_escaped_byte(char32_t cp) { return cp >= 0xDC80 && cp <= 0xDCFF; }

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Only meaningful after is_hex has accepted c, because whatever is not 0-9 or a-f falls through to
// the upper-case arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_cased(char32_t cp) { return is_upper(cp) || is_lower(cp); }

bool is_printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  // The range up to 0xA0 takes in the C1 controls and the no-break space; 0xAD is the soft hyphen.
  // repr_string writes these as escapes such as \xa0.
  if (cp <= 0xA0 || cp == 0xAD) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xF0000) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
      (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x180E)
    return false;
  locale_t loc = utf8_locale();
  // With no locale, whatever passed the explicit ranges above counts as printable, so repr_string
  // leaves such letters readable instead of escaping them.
  return loc ? iswprint_l(static_cast<wint_t>(cp), loc) != 0 : true;
}

}  // namespace

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Requires i < s.size(), since the first byte is read unchecked. Every path advances i by at least
// one, which is what lets the callers' loops end. A malformed sequence uses up only its first
// byte, and decoding resumes at the next one: E2 82 41 gives U+DCE2, U+DC82 and then 'A'.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2. Stray
  // continuation bytes and F5 to FF match none of the three ranges and reach the final else.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xDC00 + b0;
  }
  // The last byte needed is at i + need, so it must lie inside the string before the loop below
  // reads it.
  if (i + need >= s.size()) {
    ++i;
    return 0xDC00 + b0;
  }
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xDC00 + b0;
    }
    // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms, such as E0 80 80 decoding to 0 where a three-byte sequence must
  // reach 0x800. Rejecting encoded surrogates keeps U+DC80..U+DCFF free to mean raw bytes only.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xDC00 + b0;
  }
  i += need + 1;
  return cp;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (is_escaped_byte(cp)) {
    // This test has to come before the three-byte branch, which would otherwise turn one preserved
    // byte into a three-byte sequence.
    out.push_back(static_cast<char>(cp - 0xDC00));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is an upper bound and the loop
  // never reallocates.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_code_point(out, cp);
  return out;
}

size_t length(std::string_view s) {
  if (is_ascii(s)) return s.size();
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

size_t byte_offset(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
  return i;
}

// The ASCII part covers tab to carriage return and 0x1C to 0x20, so the four separator controls
// count as whitespace, as in Python. strip has its own copy of this ASCII rule, and the two must
// stay in step.
bool is_space(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Narrower than is_space: 0x1F, for example, is whitespace but does not end a line.
bool is_line_break(char32_t cp) {
  return cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
         cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// Bytes that did not decode are never letters, so they are turned away before the locale is asked.
// Without a locale, non-ASCII letters are not alphabetic either.
bool is_alpha(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (is_escaped_byte(cp)) return false;
  locale_t loc = utf8_locale();
  return loc && iswalpha_l(static_cast<wint_t>(cp), loc) != 0;
}

bool is_digit(char32_t cp) { return cp >= '0' && cp <= '9'; }

bool is_upper(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  if (is_escaped_byte(cp)) return false;
  locale_t loc = utf8_locale();
  return loc && iswupper_l(static_cast<wint_t>(cp), loc) != 0;
}

bool is_lower(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z';
  if (is_escaped_byte(cp)) return false;
  locale_t loc = utf8_locale();
  return loc && iswlower_l(static_cast<wint_t>(cp), loc) != 0;
}

// Maps one code point to one code point, so mappings that grow the text have to be handled by the
// caller, as upper does for sharp s.
char32_t to_upper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  if (is_escaped_byte(cp)) return cp;
  locale_t loc = utf8_locale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp;
}

char32_t to_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (is_escaped_byte(cp)) return cp;
  locale_t loc = utf8_locale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // ASCII needs neither decoding nor the locale, so this path works byte by byte. No sharp s can
  // occur in it.
  if (is_ascii(s)) {
    for (char c : s) out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    if (cp == 0xDF) {  // sharp s has no single upper-case letter
      out += "SS";
      continue;
    }
    append_code_point(out, to_upper(cp));
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (is_ascii(s)) {
    for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return out;
  }
  // The sigma rule looks both backwards and forwards, so the text is decoded into an indexable
  // array first.
  std::u32string u = to_u32(s);
  for (size_t k = 0; k < u.size(); ++k) {
    char32_t cp = u[k];
    if (cp == 0x3A3) {
      // Final sigma: a capital sigma that ends a word becomes the final form.
      bool before = false;
      // Walks back over apostrophes and soft hyphens, which do not break a word, until it meets a
      // cased letter or something else. Counting with j-- > 0 stops cleanly at index 0 although
      // size_t is unsigned.
      for (size_t j = k; j-- > 0;) {
        if (is_cased(u[j])) {
          before = true;
          break;
        }
        if (!(u[j] == '\'' || u[j] == 0x2019 || u[j] == 0xAD)) break;
      }
      bool after = false;
      for (size_t j = k + 1; j < u.size(); ++j) {
        if (is_cased(u[j])) {
          after = true;
          break;
        }
        if (!(u[j] == '\'' || u[j] == 0x2019 || u[j] == 0xAD)) break;
      }
      // The final form needs a cased letter before and none after. The last sigma of an
      // all-capital word becomes U+03C2, while a sigma standing alone becomes U+03C3.
      append_code_point(out, before && !after ? 0x3C2 : 0x3C3);
      continue;
    }
    append_code_point(out, to_lower(cp));
  }
  return out;
}

std::string title(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool previous_cased = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    append_code_point(out, previous_cased ? to_lower(cp) : to_upper(cp));
    // Tests the original code point, not the mapped one. Any uncased character starts a new word,
    // so "they're" becomes "They'Re" and "3rd" becomes "3Rd".
    previous_cased = is_cased(cp);
  }
  return out;
}

std::string capitalize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool first = true;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    // Everything after the first code point is lowered, even if the first has no case: "1ABC"
    // becomes "1abc".
    append_code_point(out, first ? to_upper(cp) : to_lower(cp));
    first = false;
  }
  return out;
}

bool is_lower_str(std::string_view s) {
  bool cased = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    if (is_upper(cp)) return false;
    if (is_lower(cp)) cased = true;
  }
  // At least one cased letter is required: "a1" passes, while "1" and the empty string do not.
  return cased;
}

bool is_upper_str(std::string_view s) {
  bool cased = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    if (is_lower(cp)) return false;
    if (is_upper(cp)) cased = true;
  }
  return cased;
}

namespace {
template <typename Pred>
bool all_of_nonempty(std::string_view s, Pred pred) {
  // Python's is... methods answer false for an empty string, whereas a plain loop would answer
  // true.
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();)
    if (!pred(next_code_point(s, i))) return false;
  return true;
}
}  // namespace

bool is_space_str(std::string_view s) { return all_of_nonempty(s, is_space); }
bool is_digit_str(std::string_view s) { return all_of_nonempty(s, is_digit); }
bool is_alpha_str(std::string_view s) { return all_of_nonempty(s, is_alpha); }
bool is_alnum_str(std::string_view s) {
  return all_of_nonempty(s, [](char32_t cp) { return is_alpha(cp) || is_digit(cp); });
}

std::string strip(std::string_view s, const std::optional<std::string_view>& chars, Side side) {
  // The shortcut applies only when whitespace is being stripped, because a given chars set may
  // hold code points beyond ASCII.
  if (!chars && is_ascii(s)) {
    size_t b = 0, e = s.size();
    auto ws = [](char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); };
    if (side != Side::right)
      while (b < e && ws(s[b])) ++b;
    if (side != Side::left)
      while (e > b && ws(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
  }
  std::u32string set;
  // chars is a set of code points, not a prefix or suffix: stripping "ab" from "abcba" leaves "c".
  // A set that is present but empty strips nothing, unlike an absent one.
  if (chars) set = to_u32(*chars);
  auto strip_it = [&](char32_t cp) {
    return chars ? set.find(cp) != std::u32string::npos : is_space(cp);
  };
  std::u32string u = to_u32(s);
  size_t b = 0, e = u.size();
  if (side != Side::right)
    while (b < e && strip_it(u[b])) ++b;
  if (side != Side::left)
    while (e > b && strip_it(u[e - 1])) --e;
  return from_u32(std::u32string_view(u).substr(b, e - b));
}

Result<std::vector<std::string>> split(std::string_view s, const std::optional<std::string_view>& sep,
                                       int64_t maxsplit) {
  std::vector<std::string> out;
  if (sep) {
    if (sep->empty()) return fail("empty separator");
    size_t pos = 0;
    // Each piece stored so far stands for one split, so out.size() doubles as the split counter. A
    // negative maxsplit means no limit.
    while (maxsplit < 0 || static_cast<int64_t>(out.size()) < maxsplit) {
      size_t at = s.find(*sep, pos);
      if (at == std::string_view::npos) break;
      out.emplace_back(s.substr(pos, at - pos));
      pos = at + sep->size();
    }
    // The remainder is added even when it is empty, so "a," split on "," gives "a" and "", and an
    // empty input gives one empty string.
    out.emplace_back(s.substr(pos));
    return out;
  }
  size_t i = 0;
  const size_t n = s.size();
  // Passes back the offset after the code point whether or not it is a space, so both loops below
  // step by whole code points. The caller must check at < n first.
  auto space_at = [&](size_t at, size_t& next) {
    size_t k = at;
    char32_t cp = next_code_point(s, k);
    next = k;
    return is_space(cp);
  };
  while (true) {
    size_t next = 0;
    while (i < n && space_at(i, next)) i = next;
    // Trailing whitespace ends here without adding a piece, so an empty or blank string gives an
    // empty list.
    if (i >= n) break;
    if (maxsplit >= 0 && static_cast<int64_t>(out.size()) >= maxsplit) {
      // Once the limit is reached the rest is kept as it is, trailing whitespace included: "a b c
      // " with maxsplit 1 gives "a" and "b c ".
      out.emplace_back(s.substr(i));
      break;
    }
    size_t start = i;
    while (i < n && !space_at(i, next)) i = next;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t cp = next_code_point(s, i);
    if (!is_line_break(cp)) continue;
    size_t end_of_break = i;
    // Takes "\r\n" as a single break by also consuming the '\n'; otherwise it would produce an
    // extra empty line.
    if (cp == '\r' && i < s.size() && s[i] == '\n') end_of_break = ++i;
    out.emplace_back(s.substr(start, (keepends ? end_of_break : at) - start));
    start = end_of_break;
  }
  // Text after the last break forms a line only if there is some, so "a\n" gives one line and not
  // two.
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

std::string replace(std::string_view s, std::string_view old, std::string_view repl, int64_t count) {
  std::string out;
  if (old.empty()) {
    // Python puts the replacement before every code point and at the end.
    int64_t done = 0;
    size_t i = 0;
    while (true) {
      // With the limit used up, the untouched tail is copied in one go: "ab" with "-" gives "-ab"
      // for count 1 and "-a-b-" without a limit.
      if (count >= 0 && done >= count) {
        out.append(s.substr(i));
        break;
      }
      out.append(repl);
      ++done;
      if (i >= s.size()) break;
      size_t start = i;
      next_code_point(s, i);
      out.append(s.substr(start, i - start));
    }
    return out;
  }
  size_t pos = 0;
  int64_t done = 0;
  while (count < 0 || done < count) {
    size_t at = s.find(old, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(repl);
    // The search resumes after the match in the source, so inserted text is never searched again
    // and matches do not overlap.
    pos = at + old.size();
    ++done;
  }
  out.append(s.substr(pos));
  return out;
}

void clamp_range(std::string_view s, std::optional<int64_t> start, std::optional<int64_t> end, size_t& begin_byte,
                 size_t& end_byte, size_t& begin_index) {
  const auto len = static_cast<int64_t>(length(s));
  auto clamp = [&](std::optional<int64_t> v, int64_t dflt) {
    if (!v) return dflt;
    int64_t x = *v;
    // A negative index counts from the end: with length 5, -3 becomes 2. One still negative after
    // that, such as -9, is clamped to 0.
    if (x < 0) x += len;
    return std::clamp<int64_t>(x, 0, len);
  };
  int64_t b = clamp(start, 0);
  int64_t e = clamp(end, len);
  // A reversed range collapses to an empty one at b, which keeps the subtraction below from going
  // negative.
  if (e < b) e = b;
  begin_index = static_cast<size_t>(b);
  begin_byte = byte_offset(s, static_cast<size_t>(b));
  // The end is measured from begin_byte, so the part before the range is not decoded a second
  // time.
  end_byte = begin_byte + byte_offset(s.substr(begin_byte), static_cast<size_t>(e - b));
}

int64_t find(std::string_view s, std::string_view sub, std::optional<int64_t> start, std::optional<int64_t> end,
             bool reverse) {
  size_t b = 0, e = 0, bi = 0;
  clamp_range(s, start, end, b, e, bi);
  const auto len = static_cast<int64_t>(length(s));
  // Python still finds an empty needle at a start equal to the length.
  if (start && sub.empty()) {
    int64_t x = *start < 0 ? std::max<int64_t>(*start + len, 0) : *start;
    if (x > len) return -1;
  }
  std::string_view hay = s.substr(b, e - b);
  size_t at = reverse ? hay.rfind(sub) : hay.find(sub);
  if (at == std::string_view::npos) return -1;
  // The match is found as a byte offset within the range. Counting the code points before it and
  // adding the range's start index gives a position in the whole string.
  return static_cast<int64_t>(bi + length(hay.substr(0, at)));
}

int64_t count(std::string_view s, std::string_view sub, std::optional<int64_t> start, std::optional<int64_t> end) {
  size_t b = 0, e = 0, bi = 0;
  clamp_range(s, start, end, b, e, bi);
  std::string_view hay = s.substr(b, e - b);
  // An empty sub fits before each code point and once at the end, so "abc" gives 4.
  if (sub.empty()) return static_cast<int64_t>(length(hay)) + 1;
  int64_t n = 0;
  // Moving on by the full length of sub counts matches without overlap: "aa" occurs twice in
  // "aaaa".
  for (size_t pos = hay.find(sub); pos != std::string_view::npos; pos = hay.find(sub, pos + sub.size())) ++n;
  return n;
}

Result<std::string> decode_literal(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c != '\\') {
      size_t start = i;
      next_code_point(raw, i);
      out.append(raw.substr(start, i - start));
      continue;
    }
    if (i + 1 >= raw.size()) return fail("\\ at end of string");
    char e = raw[i + 1];
    if (static_cast<unsigned char>(e) >= 0x80) {
      // The source is escaped to ASCII before decoding, so the backslash escapes the backslash of
      // the code point's own escape, which is then kept as text.
      size_t k = i + 1;
      char32_t cp = next_code_point(raw, k);
      char buf[16];
      if (cp <= 0xFF || is_escaped_byte(cp))
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(is_escaped_byte(cp) ? cp - 0xDC00 : cp));
      else if (cp <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
      i = k;
      continue;
    }
    // Steps past the backslash and the letter, so the cases below find i at the first character
    // after them.
    i += 2;
    switch (e) {
      // A backslash at the end of a line joins it to the next, so neither character is output.
      case '\n': break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        unsigned v = static_cast<unsigned>(e - '0');
        // Takes at most two more octal digits after the first: \101 goes 1, 8, 65 and gives 'A'. A
        // non-octal character simply ends the number.
        for (int k = 0; k < 2 && i < raw.size() && raw[i] >= '0' && raw[i] <= '7'; ++k, ++i)
          v = v * 8 + static_cast<unsigned>(raw[i] - '0');
        append_code_point(out, v);
        break;
      }
      case 'x': case 'u': case 'U': {
        // The digit count is fixed by the letter, and fewer digits are an error. Eight hex digits
        // just fill a char32_t, so v cannot overflow before the range check.
        const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        char32_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
          if (i + k >= raw.size() || !is_hex(raw[i + k]))
            return fail(std::string("truncated \\") + e + " escape");
          v = v * 16 + static_cast<char32_t>(hex_value(raw[i + k]));
        }
        i += digits;
        if (v > 0x10FFFF) return fail("illegal Unicode character");
        append_code_point(out, v);
        break;
      }
      case 'N': return fail("named Unicode escapes are not supported");
      default:
        out.push_back('\\');
        out.push_back(e);
    }
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Working on bytes is enough, as bytes of multi-byte UTF-8 sequences are all 0x80 or above and
  // cannot match these characters. Existing entities are escaped again: "&lt;" becomes "&amp;lt;".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string repr_string(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping, that is, when the text has a single
  // quote and no double quote. If both occur, single quotes are used and the inner ones are
  // escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    char buf[16];
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (is_printable(cp)) {
      append_code_point(out, cp);
    } else {
      if (cp <= 0xFF)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out.push_back(quote);
  return out;
}

std::string repr_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // That gives the digits; the code below only decides how to lay them out.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  // The sign is taken from the text and not from a comparison with zero, so negative zero prints
  // as "-0.0".
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so a plus sign has to be skipped.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // decpt is where the decimal point falls relative to the digits: 1234.5 has digits 12345 and
  // exponent 3, so decpt is 4 and four digits go before the point.
  const int decpt = exp + 1;
  const int n = static_cast<int>(digits.size());
  // Exponent form starts below 1e-4 and at 1e16: 0.0001 has decpt -3 and stays "0.0001", 0.00001
  // has -4 and becomes "1e-05", and 1e16 has 17.
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= n) {
    out += digits;
    out.append(static_cast<size_t>(decpt - n), '0');
    // The ".0" keeps a whole number recognisable as a float: 100.0 has digit "1" and decpt 3,
    // giving "100.0".
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(decpt));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(decpt));
  }
  return out;
}

}  // namespace qm::local_ai::chat_template::jinja::text
