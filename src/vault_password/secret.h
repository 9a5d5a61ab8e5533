// Secret: bytes of a password or key kept in guarded, locked memory.
//
// The bytes live in a libsodium allocation: guard pages on both sides, locked against swapping,
// wiped when freed. A Secret has no formatter and no implicit conversion to text, so it cannot
// reach a log line by accident. Equality runs in constant time for equal lengths.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm::vault_password {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes);
  // n zero bytes, to be filled through data().
  static Secret zeroed(size_t n);

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  Secret clone() const { return Secret(view()); }

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes as text; valid while this Secret lives and is not moved from.
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Byte-for-byte equality without an early exit on the first difference.
  bool operator==(const Secret& other) const;

 private:
  void release();
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Wipes a buffer that held secret bytes (a serialised file, a copy made by a library).
void wipe(void* data, size_t size);

}  // namespace qm::vault_password
