// SHA-256 on a thread of its own over a small ring of buffers: the copy reads a chunk into a free
// buffer, hands it over, writes it out, and only waits when every buffer is still being digested.
// Chunks are digested in the order they are handed over. Without a thread it digests in place.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread.h"
#include "local_ai/download/sha256.h"

namespace qm::local_ai::model_import {

class DigestWorker {
 public:
  DigestWorker(size_t buffers, size_t buffer_bytes);
  ~DigestWorker();  // lets the chunk at hand finish, then stops
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;

  size_t buffers() const { return slots_.size(); }
  size_t buffer_bytes() const { return buffer_bytes_; }
  // Buffer `i`, once it is free to be filled again.
  char* acquire(size_t i);
  // Hands the first `n` bytes of buffer `i` to the digest. The caller may go on reading the buffer
  // (to write it out) but must not change it until acquire() hands it back.
  void submit(size_t i, size_t n);
  // The digest of everything handed over since the last finish(), as 64 lower-case hexadecimal
  // digits; the state starts over.
  std::string finish();

 private:
  struct Slot {
    std::vector<char> bytes;
    size_t size = 0;
    bool busy = false;
  };
  void run();

  size_t buffer_bytes_;
  std::vector<Slot> slots_;
  download::Sha256 sha_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<size_t> queue_;
  bool stopping_ = false;
  Thread thread_;
  bool threaded_ = false;
};

}  // namespace qm::local_ai::model_import
