#include "vault_password/vault_key.h"

#include <sodium.h>

static_assert(crypto_hash_sha256_BYTES == qm::vault_password::kVaultKeySize);

namespace qm::vault_password {

Secret vault_key_from_password(std::string_view password) {
  Secret key = Secret::zeroed(kVaultKeySize);
  // The digest state holds password bytes; keep it in guarded memory too and let it be wiped.
  Secret state_bytes = Secret::zeroed(sizeof(crypto_hash_sha256_state));
  auto* state = reinterpret_cast<crypto_hash_sha256_state*>(state_bytes.data());
  ::crypto_hash_sha256_init(state);
  ::crypto_hash_sha256_update(state, reinterpret_cast<const unsigned char*>(kVaultKeyTag.data()),
                              kVaultKeyTag.size());
  ::crypto_hash_sha256_update(state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  ::crypto_hash_sha256_final(state, key.data());
  return key;
}

}  // namespace qm::vault_password
