// The vault snapshot file: the clients and their records, encrypted whole with
// XChaCha20-Poly1305 under the 32-byte vault key, a fresh random nonce at every save.
//
//   "QMVAULT" 0x01 | nonce (24 bytes) | ciphertext and tag of the JSON body
//
// The 8-byte header (name and format version) is authenticated with the body, so a changed
// version byte is refused like any other damage.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/result.h"
#include "vault_password/secret.h"

namespace qm::plugins::stronghold {

inline constexpr std::string_view kSnapshotMagic{"QMVAULT\x01", 8};

// Client name → record key → record bytes.
using Records = std::map<std::string, std::map<std::string, std::string>>;

std::string seal_snapshot(const Records& records, const vault_password::Secret& key);
// "the vault snapshot is damaged…" or "wrong password or damaged vault snapshot".
Result<Records> open_snapshot(std::string_view bytes, const vault_password::Secret& key);

// Reads the snapshot `file` in its folder, never through a link; no file is an empty vault.
Result<Records> read_snapshot(const std::filesystem::path& file, const vault_password::Secret& key);
// Writes it atomically in its folder, readable by the owner only, never through a link.
Status write_snapshot(const std::filesystem::path& file, const Records& records, const vault_password::Secret& key);

}  // namespace qm::plugins::stronghold
