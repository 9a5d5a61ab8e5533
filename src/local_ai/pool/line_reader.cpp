/*
 * Cuts a descriptor's byte stream into lines: buffered text is used up first, and only when it
 * holds no line feed is another chunk of up to 8192 bytes read.
 */
#include "local_ai/pool/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qm::local_ai::pool {

std::optional<std::string> LineReader::next_line() {
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      // This line feed ends an overlong line, so the tail in front of it is dropped too.
      if (std::exchange(skipping_, false)) {
        buffer_.erase(0, end + 1);
        continue;
      }
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (buffer_.size() > max_line) {
      skipping_ = true;
      buffer_.clear();
    }
    if (ended_ || !fd_.valid()) {
      if (buffer_.empty() || skipping_) return std::nullopt;
      return std::exchange(buffer_, std::string());
    }
    char chunk[8192];
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace qm::local_ai::pool
