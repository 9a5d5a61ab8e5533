// The vault password: a password the page never types, the same across runs, that opens the
// encrypted secret vault. It lives in the credential store, or in the fallback file when the
// credential store cannot be used; a password found only in the file moves into the credential
// store as soon as the credential store accepts it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/guarded.h"
#include "core/result.h"
#include "vault_password/secret.h"
#include "vault_password/stores.h"

namespace qm::vault_password {

inline constexpr const char* kLogTarget = "quill_moor_lib::vault_password";
// The encrypted-vault plugin's snapshot, directly in the application data folder.
inline constexpr const char* kSnapshotFileName = "quillmoor-vault.hold";
// A fresh password shorter than this (in bytes) is refused.
inline constexpr size_t kMinFreshBytes = 16;

enum class VaultPasswordSource { keychain, file };

// Reply of "vault_password_resolve": the password and where it is stored after the call.
struct Resolved {
  Secret password;
  VaultPasswordSource source;
};

// Sets the password, reads it back, and succeeds only when the same password comes back.
// Every error on the way counts as failure and is not reported.
bool store_in_keychain_verified(KeychainStore& keychain, const Secret& password);

// Decides which password the page gets, given the two stores, whether the vault snapshot exists,
// and a fresh candidate made by the page (used only when nothing is stored anywhere).
Result<Resolved> resolve_vault_password(KeychainStore& keychain, FallbackFileStore& file, bool snapshot_exists,
                                        std::string_view fresh);

// The process-wide lock that keeps two resolutions from interleaving their reads and writes.
// A poisoned lock is taken over: it only orders access, it guards no value that could be half-made.
Guarded<bool>& vault_password_lock();

// Command "vault_password_resolve". `app_data_dir` is the shell's answer for the application data
// folder. Blocks (credential store over D-Bus, file system): run it on the blocking pool.
Result<Resolved> vault_password_resolve(const Result<std::filesystem::path>& app_data_dir, KeychainStore& keychain,
                                        std::string_view fresh);

}  // namespace qm::vault_password
