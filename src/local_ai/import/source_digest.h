// The SHA-256 of a source file, read on a thread of its own while the copy moves the same bytes
// inside the kernel. The copy checks afterwards that the source did not change under it (its
// identity, size and modification time), so both saw the same bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/thread.h"

namespace qm::local_ai::model_import {

class SourceDigest {
 public:
  // Starts digesting the first `size` bytes of the open file `fd` in pieces of `buffer_bytes`.
  // `source` names the file in messages.
  SourceDigest(int fd, uint64_t size, size_t buffer_bytes, std::string source);
  ~SourceDigest();  // stops early when finish() was not called
  SourceDigest(const SourceDigest&) = delete;
  SourceDigest& operator=(const SourceDigest&) = delete;

  // Waits for the digest: 64 lower-case hexadecimal digits; "read <source>: <error>" when the file
  // could not be read; none when it ended before `size` bytes.
  Result<std::optional<std::string>> finish();

 private:
  void run();

  int fd_;
  uint64_t size_;
  size_t buffer_bytes_;
  std::string source_;
  std::atomic<bool> stop_{false};
  Result<std::optional<std::string>> result_ = fail("not digested");
  Thread thread_;
  bool threaded_ = false;
};

}  // namespace qm::local_ai::model_import
