/*
 * Walks UTF-8 text by byte offset, asking at each position how many bytes of white space start
 * there, then steps over that space or over one whole character. Trimming, blank tests, word
 * splitting and line collecting all rest on that one test, while number parsing looks at plain
 * ASCII digits. The views handed back point into the caller's text and last only as long as it
 * does; collected lines are copies.
 */
#include "job_process/text.h"

#include <algorithm>

namespace qm::job_process {

namespace {

bool is_space_code(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The caller must have checked that `len` bytes exist at `i`. Example: C2 A0 gives (2 << 6) | 0x20
// = 0xA0, the no-break space.
char32_t decode_at(std::string_view s, size_t i, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  switch (len) {
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    case 4: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    default: return p[0];
  }
}

// Length of the white-space character at `i`, or 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return is_space_code(lead) ? 1 : 0;
  if (lead < 0xC0) return 0;  // a stray continuation byte
  size_t len = sequence_length(lead);
  // A sequence cut off by the end of the text is not white space; this also keeps decode_at inside
  // the view.
  if (i + len > s.size()) return 0;
  return is_space_code(decode_at(s, i, len)) ? len : 0;
}

// Length of the white-space character that ends at `end`, or 0.
size_t space_before(std::string_view s, size_t end) {
  // Needs `end` > 0. Backs up over at most three continuation bytes to the lead: for E3 80 80
  // ending at 5, `start` goes 4, 3, 2.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t len = space_at(s, start);
  // The space must end exactly at `end`: in 20 80 the space is one byte long, so the stray 80 is
  // not trimmed with it.
  return start + len == end ? len : 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t len = space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  while (end > begin) {
    size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_space(text).empty(); }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0, word_start = std::string_view::npos;
  while (i < text.size()) {
    size_t len = space_at(text, i);
    if (len > 0) {
      // The npos mark means no word is open, so a run of spaces yields no empty words.
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
      i += len;
    } else {
      if (word_start == std::string_view::npos) word_start = i;
      i += std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string_view first_word(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = space_at(text, i);
    if (len == 0) break;
    i += len;
  }
  size_t end = i;
  while (end < text.size() && space_at(text, end) == 0)
    end += std::min(sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
  return text.substr(i, end - i);
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the input is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::vector<std::string> collect_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Without a "\n" the "\r" stays: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace qm::job_process
