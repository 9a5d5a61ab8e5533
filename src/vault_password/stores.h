// The two places the vault password can live, behind small interfaces so the resolution can run
// against other stores (tests use fakes).
#pragma once

#include <optional>

#include "core/result.h"
#include "vault_password/secret.h"

namespace qm::vault_password {

// The operating system's credential store (the Secret Service on this platform).
class KeychainStore {
 public:
  virtual ~KeychainStore() = default;
  // The stored password; none when there is no entry; a failure carries the store's error text.
  virtual Result<std::optional<Secret>> get() = 0;
  virtual Status set(const Secret& password) = 0;
};

// The fallback file "quillmoor-secret.json" in the application data folder.
class FallbackFileStore {
 public:
  virtual ~FallbackFileStore() = default;
  // The "vault_pw" password; none when absent, empty or not a string.
  virtual Result<std::optional<Secret>> get() = 0;
  virtual Status set(const Secret& password) = 0;
  // Removes the password; the file goes away when nothing else is left in it.
  virtual Status remove() = 0;
};

}  // namespace qm::vault_password
