// The credential store on this platform: the freedesktop Secret Service (GNOME Keyring, KWallet,
// KeePassXC, ...) over the session D-Bus, through libsecret. One item, found by its service and
// account attributes, in the default collection; a locked keyring is unlocked through the service's
// own prompt.
#pragma once

#include <string_view>

#include "vault_password/stores.h"

namespace qm::vault_password {

inline constexpr const char* kKeychainService = "qig.ohotncjmn.uewiidxkj.hkimd";
inline constexpr const char* kKeychainAccount = "hnitmmtezs-dtbrm-tmazyjpw";

// The store's answer when the item exists in a keyring the person did not unlock.
inline constexpr std::string_view kKeyringStayedLocked =
    "the keyring holding the vault password is locked and was not unlocked";

class SecretServiceKeychain final : public KeychainStore {
 public:
  // Each call opens its own connection to the service, so a service that was restarted, or started
  // after us, is found again.
  Result<std::optional<Secret>> get() override;
  Status set(const Secret& password) override;
};

}  // namespace qm::vault_password
