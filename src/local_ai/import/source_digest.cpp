/*
 * Hashes a fixed number of bytes from an open descriptor, normally in the background, and hands
 * the outcome over through one result field. finish() reads that field only after the join or
 * after its own run, so it needs no lock.
 */
#include "local_ai/import/source_digest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "local_ai/download/sha256.h"

namespace qm::local_ai::model_import {

SourceDigest::SourceDigest(int fd, uint64_t size, size_t buffer_bytes, std::string source)
    : fd_(fd), size_(size), buffer_bytes_(buffer_bytes), source_(std::move(source)) {
  // If no thread starts, finish() does the hashing on the caller's thread.
  auto thread = spawn_thread({"import-digest"}, [this] { run(); });
  if (thread) {
    thread_ = std::move(*thread);
    threaded_ = true;
  }
}

SourceDigest::~SourceDigest() {
  stop_ = true;
  // The thread uses this object's fields, so it must end before they go.
  if (threaded_) thread_.join();
}

void SourceDigest::run() {
  download::Sha256 sha;
  std::vector<char> buffer(buffer_bytes_);
  uint64_t at = 0;
  while (at < size_) {
    if (stop_) return;
    // With 10 bytes and a buffer of 4, full reads ask for 4, 4 and 2.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - at));
    // Positioned reads leave the descriptor's shared offset alone.
    const ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result_ = fail("read " + source_ + ": " + std::strerror(errno));
      return;
    }
    if (got == 0) {
      result_ = std::optional<std::string>();
      return;
    }
    sha.update(std::string_view(buffer.data(), static_cast<size_t>(got)));
    at += static_cast<uint64_t>(got);
  }
  result_ = std::optional<std::string>(sha.hex());
}

Result<std::optional<std::string>> SourceDigest::finish() {
  if (threaded_) {
    thread_.join();
    threaded_ = false;
  } else {
    run();
  }
  return result_;
}

}  // namespace qm::local_ai::model_import
