// Minisign signatures (Ed25519 through libsodium): a public key file and a signature file as
// minisign writes them, the signature checked over the data (or its BLAKE2b-512 hash for the
// prehashed "ED" kind) and the global signature over signature and trusted comment.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::plugins::updater {

// `public_key`: the key file's text ("untrusted comment: …" line, then the Base64 key) or just
// the Base64 key line. `signature`: the signature file's text. Fails with what is wrong.
Status verify_minisign(std::string_view data, std::string_view signature, std::string_view public_key);

}  // namespace qm::plugins::updater
