// Line-by-line reading of a child's output pipe, handed from the loader thread to the reader thread
// without losing buffered bytes.
#pragma once

#include <optional>
#include <string>

#include "job_process/fd.h"

namespace qm::local_ai::pool {

class LineReader {
 public:
  LineReader() = default;
  explicit LineReader(job_process::UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line without its line feed; nothing at end of output or on a read error (a last line
  // without a line feed is still returned).
  std::optional<std::string> next_line();

 private:
  job_process::UniqueFd fd_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace qm::local_ai::pool
