// Blocks that Brotli's encoder and decoder allocate, kept and handed out again to the next one of the
// same size. At the higher qualities each encoder asks for tens of MiB of hash tables and each
// decoder for a ring buffer as large as the window; fresh pages from the system for every file cost
// more than the compression itself. Neither expects zeroed memory. One cache per thread
// (thread_local), passed as the opaque pointer of BrotliEncoderCreateInstance /
// BrotliDecoderCreateInstance.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qm::assets {

class BlockCache {
 public:
  // Keeps at most `max_bytes` of free blocks; the oldest go back to the system first.
  explicit BlockCache(size_t max_bytes) : max_bytes_(max_bytes) {}
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    for (auto* block : free_) std::free(block);
  }

  static void* allocate(void* opaque, size_t size) {
    auto& cache = *static_cast<BlockCache*>(opaque);
    for (size_t i = 0; i < cache.free_.size(); ++i) {
      if (size_of(cache.free_[i]) != size) continue;
      auto* block = cache.free_[i];
      cache.free_.erase(cache.free_.begin() + static_cast<std::ptrdiff_t>(i));
      cache.kept_ -= size;
      return static_cast<char*>(block) + kHeader;
    }
    auto* block = static_cast<char*>(std::malloc(size + kHeader));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
  }

  static void release(void* opaque, void* address) {
    if (!address) return;
    auto& cache = *static_cast<BlockCache*>(opaque);
    auto* block = static_cast<char*>(address) - kHeader;
    const size_t size = size_of(block);
    if (size > cache.max_bytes_) {
      std::free(block);
      return;
    }
    while (!cache.free_.empty() && cache.kept_ + size > cache.max_bytes_) {
      cache.kept_ -= size_of(cache.free_.front());
      std::free(cache.free_.front());
      cache.free_.erase(cache.free_.begin());
    }
    cache.free_.push_back(block);
    cache.kept_ += size;
  }

 private:
  static constexpr size_t kHeader = 16;  // keeps the malloc alignment
  static size_t size_of(void* block) {
    size_t size;
    std::memcpy(&size, block, sizeof size);
    return size;
  }
  size_t max_bytes_;
  size_t kept_ = 0;
  std::vector<void*> free_;
};

}  // namespace qm::assets
