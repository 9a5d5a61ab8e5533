#include "job_process/utf8.h"

#include <cstdint>
#include <cstring>

namespace qm::job_process {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class Stop { end, incomplete, invalid };

struct Scan {
  size_t valid = 0;      // bytes of valid text from the start
  Stop stop = Stop::end;
  size_t bad = 0;        // Stop::invalid: length of the invalid sequence
};

// Longest valid prefix of `s`, and why it ends there.
Scan scan_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Plain ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return {i, Stop::invalid, 1};
    }
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) return {i, Stop::incomplete, 0};
      const unsigned char c = p[i + k];
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) return {i, Stop::invalid, k};
    }
    i += width;
  }
  return {n, Stop::end, 0};
}

// Appends the decoded form of `s` to `out`; returns how many trailing bytes form an unfinished
// character (not appended).
size_t append_decoded(std::string& out, std::string_view s) {
  for (;;) {
    Scan scan = scan_utf8(s);
    out.append(s.substr(0, scan.valid));
    switch (scan.stop) {
      case Stop::end: return 0;
      case Stop::incomplete: return s.size() - scan.valid;
      case Stop::invalid:
        out.append(kReplacement);
        s.remove_prefix(scan.valid + scan.bad);
        break;
    }
  }
}

}  // namespace

std::string_view Utf8Decoder::decode(std::string_view bytes) {
  if (carry_.empty()) {
    Scan scan = scan_utf8(bytes);
    if (scan.stop == Stop::end) return bytes;
    if (scan.stop == Stop::incomplete) {
      carry_.assign(bytes.substr(scan.valid));
      return bytes.substr(0, scan.valid);
    }
  } else {
    carry_.append(bytes);
    bytes = carry_;
  }
  text_.clear();
  size_t left = append_decoded(text_, bytes);
  // `bytes` may alias carry_: take the leftover before replacing it.
  std::string rest(bytes.substr(bytes.size() - left));
  carry_ = std::move(rest);
  return text_;
}

std::string_view Utf8Decoder::finish() {
  text_.clear();
  if (carry_.empty()) return text_;
  if (append_decoded(text_, carry_) > 0) text_.append(kReplacement);
  carry_.clear();
  return text_;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  if (append_decoded(out, bytes) > 0) out.append(kReplacement);
  return out;
}

void keep_tail(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  text.erase(0, start);
}

}  // namespace qm::job_process
