// The key of the encrypted secret vault, derived from the vault password.
#pragma once

#include <cstddef>
#include <string_view>

#include "vault_password/secret.h"

namespace qm::vault_password {

// Fed to the digest before the password. Changing it makes every existing vault unreadable.
inline constexpr std::string_view kVaultKeyTag = "com.quillmoor.vault.key";
static_assert(kVaultKeyTag.size() == 23);

inline constexpr size_t kVaultKeySize = 32;

// SHA-256 over the tag followed by the password's bytes: always 32 bytes, the same for the same
// password. The vault password is a long random value made by the page, so no stretching is applied.
// Registered with the encrypted-vault shell plugin, which calls it whenever the vault is opened.
Secret vault_key_from_password(std::string_view password);

}  // namespace qm::vault_password
