/*
 * Owns a secret's bytes in libsodium's guarded memory, from allocation to wiping and release. An
 * empty secret has a null pointer and size 0 and allocates nothing. Ownership moves between
 * objects, leaving the source empty, so each allocation is freed once.
 */
#include "vault_password/secret.h"

#include <sodium.h>

#include <cstring>
#include <new>
#include <utility>

namespace qm::vault_password {

namespace {

unsigned char* allocate(size_t n) {
  // sodium_init is idempotent and thread-safe; it must run before the first guarded allocation.
  if (::sodium_init() < 0) throw std::bad_alloc();
  auto* p = static_cast<unsigned char*>(::sodium_malloc(n));
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

Secret::Secret(std::string_view bytes) {
  if (bytes.empty()) return;
  data_ = allocate(bytes.size());
  size_ = bytes.size();
  std::memcpy(data_, bytes.data(), bytes.size());
}

Secret Secret::zeroed(size_t n) {
  Secret s;
  if (n == 0) return s;
  // sodium_malloc fills new memory with a non-zero pattern, so the zeroing below is needed.
  s.data_ = allocate(n);
  s.size_ = n;
  ::sodium_memzero(s.data_, n);
  return s;
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  // Without this check, moving a secret onto itself would free its own bytes.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Secret::~Secret() { release(); }

void Secret::release() {
  // sodium_free wipes the bytes before it unmaps them.
  if (data_) ::sodium_free(data_);
  data_ = nullptr;
  size_ = 0;
}

// sodium_memcmp needs equal lengths and takes the same time wherever the bytes differ.
bool Secret::operator==(const Secret& other) const {
  if (size_ != other.size_) return false;
  if (size_ == 0) return true;
  return ::sodium_memcmp(data_, other.data_, size_) == 0;
}

// Unlike a plain memset, sodium_memzero is not optimised away when the buffer is not read again.
void wipe(void* data, size_t size) {
  if (data && size) ::sodium_memzero(data, size);
}

}  // namespace qm::vault_password
