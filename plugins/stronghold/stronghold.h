// The encrypted-vault plugin ("stronghold"): the page opens a vault snapshot with a password,
// makes or loads clients and keeps records (bytes under a key) in them, and saves the snapshot.
// The password becomes the 32-byte key through the function the start registers
// (`vault_key_from_password`); the snapshot format is in snapshot.h.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "shell/plugin.h"
#include "vault_password/secret.h"

namespace qm::plugins::stronghold {

inline constexpr std::string_view kPluginName = "stronghold";

using KeyFromPassword = std::function<vault_password::Secret(std::string_view password)>;

std::unique_ptr<shell::Plugin> make_plugin(KeyFromPassword key_from_password);

}  // namespace qm::plugins::stronghold
