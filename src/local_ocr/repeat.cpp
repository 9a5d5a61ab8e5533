/*
 * Finds text that has fallen into a loop, both while it is being produced and once it is finished.
 * The watch collects pieces and reports when the latest characters are one phrase over and over;
 * the cut shortens a finished text to a single copy of its repeated ending. Both compare decoded
 * characters rather than bytes, so a period never splits a multi-byte character.
 */
#include "local_ocr/repeat.h"

#include <algorithm>

#include "core/log.h"
#include "local_ocr/model_dir.h"
#include "records/doc.h"
#include "records/value.h"

namespace qm::local_ocr {

std::u32string decode_chars(std::string_view bytes) {
  // Repaired first, so every sequence below is well formed.
  const std::string text = rec::utf8_lossy(bytes);
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte: E2 82 AC has length 3, gives 2 from the
    // lead, then 0x82, then 0x20AC.
    char32_t c = len == 1 ? lead : lead & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string encode_chars(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) rec::detail::append_utf8(out, c);
  return out;
}

bool is_white(char32_t c) {
  if (c == U' ' || (c >= 0x09 && c <= 0x0D)) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim_white(std::string_view text) {
  std::u32string chars = decode_chars(text);
  size_t begin = 0;
  size_t end = chars.size();
  while (begin < end && is_white(chars[begin])) ++begin;
  while (end > begin && is_white(chars[end - 1])) --end;
  return encode_chars(std::u32string_view(chars).substr(begin, end - begin));
}

bool ends_in_repeats(std::u32string_view window) {
  const size_t n = window.size();
  if (n <= 15) return false;
  // Caps the period so that kWatchCopies copies fit in the window, which keeps the offsets below
  // from going under zero.
  const size_t longest = std::min(n / kWatchCopies, kWatchLongestPeriod);
  for (size_t p = 1; p <= longest; ++p) {
    const std::u32string_view tail = window.substr(n - p);
    // A blank tail, such as a run of spaces or empty lines, does not count as a loop.
    if (std::all_of(tail.begin(), tail.end(), is_white)) continue;
    bool all = true;
    for (size_t copy = 1; copy < kWatchCopies && all; ++copy) all = window.substr(n - (copy + 1) * p, p) == tail;
    if (all) return true;
  }
  return false;
}

bool RepeatWatch::feed(std::string_view piece) {
  bytes_.append(piece);
  if (bytes_.size() < next_check_) return false;
  // A piece may end inside a character. The raw bytes stay in bytes_, so that character decodes
  // whole at a later check.
  const std::u32string chars = decode_chars(bytes_);
  const size_t from = chars.size() > kWatchWindowChars ? chars.size() - kWatchWindowChars : 0;
  if (ends_in_repeats(std::u32string_view(chars).substr(from))) {
    log::info(kLogTarget, "local-ocr: stopped a repeating tail after {} characters", chars.size());
    return true;
  }
  // Each check decodes the whole text again, so the next one waits for more bytes.
  next_check_ = bytes_.size() + kWatchEveryBytes;
  return false;
}

std::string cut_repeated_tail(std::string_view text) {
  const std::u32string chars = decode_chars(text);
  const size_t n = chars.size();
  if (n < kCutShortestResult) return std::string(text);
  const std::u32string_view all(chars);
  for (size_t p = 2; p <= n / 10; ++p) {
    const std::u32string_view tail = all.substr(n - p);
    size_t copies = 1;
    while ((copies + 1) * p <= n && all.substr(n - (copies + 1) * p, p) == tail) ++copies;
    // Keeps the text before the loop and one copy. If 100 characters end in 20 copies of a
    // 3-character phrase and that reaches kCutCopies, 100 - 19 * 3 = 43 remain.
    if (copies >= kCutCopies) return encode_chars(all.substr(0, n - (copies - 1) * p));
  }
  return std::string(text);
}

}  // namespace qm::local_ocr
