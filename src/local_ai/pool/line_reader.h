// Line-by-line reading of a child's output pipe, handed from the loader thread to the reader thread
// without losing buffered bytes. A line is held up to `kMaxChildLine` bytes: a child that writes
// more without a line feed has the whole line skipped as it streams by, so it never grows our memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "job_process/fd.h"

namespace qm::local_ai::pool {

inline constexpr std::size_t kMaxChildLine = 16 * 1024 * 1024;

class LineReader {
 public:
  LineReader() = default;
  explicit LineReader(job_process::UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line without its line feed; nothing at end of output or on a read error (a last line
  // without a line feed is still returned). Lines longer than `max_line` are passed over.
  std::optional<std::string> next_line();

  std::size_t max_line = kMaxChildLine;

 private:
  job_process::UniqueFd fd_;
  std::string buffer_;
  bool ended_ = false;
  bool skipping_ = false;  // inside a line that grew past `max_line`: dropped up to its line feed
};

}  // namespace qm::local_ai::pool
