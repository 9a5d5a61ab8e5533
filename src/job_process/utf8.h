// Turning a child's output bytes into text as they arrive. A character whose bytes are split
// between two reads is carried over and completed by the next read; each invalid sequence becomes
// one U+FFFD (the "maximal subpart" rule), so nothing is lost or rejected.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::job_process {

class Utf8Decoder {
 public:
  // Decodes one piece. The view stays valid until the next call and may point into `bytes` itself
  // (the common case of a valid piece is not copied).
  std::string_view decode(std::string_view bytes);
  // Decodes what is left over at the end of the stream: an unfinished character becomes U+FFFD.
  std::string_view finish();
  bool carrying() const { return !carry_.empty(); }

 private:
  std::string carry_;
  std::string text_;
};

// The whole of `bytes` decoded at once, invalid sequences replaced.
std::string decode_lossy(std::string_view bytes);

// Keeps at most the last `limit` bytes of valid UTF-8 text, cut forward to a character boundary.
void keep_tail(std::string& text, size_t limit);

}  // namespace qm::job_process
