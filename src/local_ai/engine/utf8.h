// A streaming UTF-8 decoder for token pieces. A character split across tokens comes out whole with
// the token that completes it; malformed bytes become U+FFFD; the bytes of a character that is
// still unfinished stay inside until more arrive (and are never emitted if none do).
#pragma once

#include <string>
#include <string_view>

namespace qm::local_ai {

class Utf8StreamDecoder {
 public:
  // Decodes `bytes` after whatever is held from earlier calls; returns only whole, valid text.
  std::string feed(std::string_view bytes);
  // Bytes of an unfinished character held back.
  size_t pending() const { return held_.size(); }

 private:
  std::string held_;
};

// True when the byte at `i` starts a character (is not a continuation byte).
inline bool is_char_boundary(std::string_view s, size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

}  // namespace qm::local_ai
