#include "vault_password/vault_password.h"

#include <optional>
#include <system_error>

#include "core/log.h"
#include "core/panic.h"
#include "vault_password/fallback_file.h"

namespace qm::vault_password {

namespace fs = std::filesystem;

namespace {

// A stored password counts only when it is a non-empty string.
std::optional<Secret> present(std::optional<Secret> password) {
  if (password && password->empty()) return std::nullopt;
  return password;
}

Resolved reply(Secret password, VaultPasswordSource source) { return Resolved{std::move(password), source}; }

Result<Resolved> keep_in_file(FallbackFileStore& file, Secret fresh) {
  QM_TRY_VOID(file.set(fresh));
  return reply(std::move(fresh), VaultPasswordSource::file);
}

void drop_from_file(FallbackFileStore& file) {
  if (Status removed = file.remove(); !removed)
    log::warn(kLogTarget, "could not remove the vault password from the fallback file: {}", removed.message());
}

}  // namespace

bool store_in_keychain_verified(KeychainStore& keychain, const Secret& password) {
  if (!keychain.set(password)) return false;
  auto back = keychain.get();
  return back && back->has_value() && **back == password;
}

Result<Resolved> resolve_vault_password(KeychainStore& keychain, FallbackFileStore& file, bool snapshot_exists,
                                        std::string_view fresh) {
  // A fallback file that cannot be read ends the resolution before the credential store is asked:
  // whatever the file holds is unknown, and no store may be written on a guess.
  auto file_read = file.get();
  if (!file_read) return std::move(file_read).error();
  auto keychain_read = keychain.get();
  std::optional<Secret> file_password = present(std::move(file_read).value());

  if (!keychain_read) {
    log::warn(kLogTarget, "credential store unreadable: {}", keychain_read.message());
    if (file_password) return reply(std::move(*file_password), VaultPasswordSource::file);
    if (snapshot_exists) return fail("keychain-unreadable: " + keychain_read.message());
    if (fresh.size() < kMinFreshBytes) return fail("fresh vault password is too short");
    return keep_in_file(file, Secret(fresh));
  }

  if (std::optional<Secret> stored = present(std::move(keychain_read).value())) {
    if (file_password && *file_password == *stored) drop_from_file(file);
    return reply(std::move(*stored), VaultPasswordSource::keychain);
  }

  if (file_password) {
    if (store_in_keychain_verified(keychain, *file_password)) {
      drop_from_file(file);
      return reply(std::move(*file_password), VaultPasswordSource::keychain);
    }
    log::warn(kLogTarget, "credential store did not keep the vault password; it stays in the fallback file");
    return reply(std::move(*file_password), VaultPasswordSource::file);
  }

  // Nothing is stored anywhere. A vault that already exists was locked with a password we no longer
  // have; a fresh one would replace the vault and silently lose everything in it.
  if (snapshot_exists) return fail("vault-password-missing: the vault exists but its password is stored nowhere");
  if (fresh.size() < kMinFreshBytes) return fail("fresh vault password is too short");
  Secret candidate(fresh);
  if (store_in_keychain_verified(keychain, candidate)) return reply(std::move(candidate), VaultPasswordSource::keychain);
  log::warn(kLogTarget, "credential store did not keep the vault password; using the fallback file");
  return keep_in_file(file, std::move(candidate));
}

Guarded<bool>& vault_password_lock() {
  static Guarded<bool> lock("vault password lock", false);
  return lock;
}

namespace {

Guarded<bool>::Lock take_vault_password_lock() {
  auto& guarded = vault_password_lock();
  for (;;) {
    auto lock = guarded.lock();
    if (lock) return std::move(lock).value();
    // Only a holder that failed can poison it, and the stores are re-read on every call.
    guarded.clear_poison();
  }
}

bool snapshot_exists(const fs::path& dir) {
  std::error_code ec;
  bool exists = fs::exists(dir / kSnapshotFileName, ec);
  // When the folder cannot be examined, assume the vault is there: a fresh password must never be
  // made over an existing vault.
  return exists || ec;
}

}  // namespace

Result<Resolved> vault_password_resolve(const Result<fs::path>& app_data_dir, KeychainStore& keychain,
                                        std::string_view fresh) {
  if (!app_data_dir) return fail("no app data directory: " + app_data_dir.message());
  const fs::path& dir = app_data_dir.value();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create app data dir: " + ec.message());

  std::optional<Result<Resolved>> outcome;
  auto panicked = guard_entry([&] {
    auto lock = take_vault_password_lock();
    FallbackFile file(dir);
    outcome.emplace(resolve_vault_password(keychain, file, snapshot_exists(dir), fresh));
  });
  if (panicked) return fail("vault password task failed: " + panicked->report());
  return std::move(*outcome);
}

}  // namespace qm::vault_password
