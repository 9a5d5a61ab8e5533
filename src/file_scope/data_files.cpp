/*
 * Keeps page-named files away from the application's own and keeps settings stores and vault
 * snapshots apart. The name check compares a bare name with fixed lists, while a claim records a
 * path in one process-wide table under a mutex. Neither does the other's work, so opening a
 * page-named file takes both. A claim gives its count back when it is destroyed or overwritten,
 * and once the last is gone the file can be claimed as the other kind.
 */
#include "file_scope/data_files.h"

#include <map>
#include <mutex>
#include <utility>

#include "core/atomic_file.h"
#include "file_scope/grants.h"
#include "file_scope/persisted.h"
#include "folder_sync/journal.h"
#include "local_ai/store/model_store.h"
#include "plugins/http/http.h"
#include "vault_password/records.h"
#include "vault_password/vault_password.h"

namespace qm::file_scope {

namespace fs = std::filesystem;

namespace {

using namespace std::string_view_literals;

// The two kinds' own files: the settings store the set-up step reads, the vault's snapshot.
struct OwnFile {
  std::string_view name;
  DataFileKind kind;
};
const OwnFile kOwnFiles[] = {
    {kSettingsFile, DataFileKind::store},
    {vault_password::kSnapshotFileName, DataFileKind::vault},
};

std::string_view kind_name(DataFileKind kind) {
  return kind == DataFileKind::store ? "a settings store"sv : "a vault snapshot"sv;
}

struct Claims {
  std::mutex mutex;
  // file → its kind and how many claims hold it
  std::map<std::string, std::pair<DataFileKind, size_t>> held;
};

Claims& claims() {
  static Claims* all = new Claims;  // outlives every holder, whatever the order of exit
  return *all;
}

}  // namespace

const std::vector<std::string_view>& reserved_data_files() {
  // The fallback file and the saved scope are written through a temporary sibling "<name>.tmp".
  static const std::string fallback_temporary = std::string(vault_password::kFallbackFileName) + ".tmp";
  static const std::string scope_temporary = std::string(kPersistedScopeFile) + ".tmp";
  // The list holds views, so the two temporary names above must be static as well and built before
  // it.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out = {
        vault_password::kFallbackFileName,
        fallback_temporary,
        kPersistedScopeFile,
        scope_temporary,
        kSessionGrantsFile,
        kFolderSyncDone,
        kFolderSyncPending,
        folder_sync::kMigrationsFolder,
        local_ai::kModelsFolder,
        plugins::http::kCookieFile,
    };
    return out;
  }();
  return names;
}

Status check_data_file_name(std::string_view name, DataFileKind kind) {
  for (auto reserved : reserved_data_files())
    if (name == reserved) return fail(std::string(name) + " is a file the application keeps for itself");
  if (is_atomic_temporary(name)) return fail(std::string(name) + " is a file the application keeps for itself");
  // The settings file's name passes as a store and fails as a vault. A name not in this table
  // passes as either kind.
  for (const auto& own : kOwnFiles)
    if (name == own.name && own.kind != kind)
      return fail(std::string(name) + " is " + std::string(kind_name(own.kind)) + ", not " + std::string(kind_name(kind)));
  return ok();
}

// An empty `file_` means that nothing is held. `exchange` makes sure the source ends up empty,
// which a plain string move does not promise; otherwise one claim would be released twice.
DataFileClaim::DataFileClaim(DataFileClaim&& other) noexcept
    : file_(std::exchange(other.file_, std::string())), kind_(other.kind_) {}

DataFileClaim& DataFileClaim::operator=(DataFileClaim&& other) noexcept {
  if (this != &other) {
    // The claim held so far is given back first, or its count would never fall. The self-check
    // keeps a self-assignment from dropping the claim.
    release();
    file_ = std::exchange(other.file_, std::string());
    kind_ = other.kind_;
  }
  return *this;
}

DataFileClaim::~DataFileClaim() { release(); }

void DataFileClaim::release() {
  if (file_.empty()) return;
  Claims& all = claims();
  std::lock_guard lock(all.mutex);
  // With two claims on a file the first release leaves a count of 1 and the second erases the
  // entry.
  if (auto it = all.held.find(file_); it != all.held.end() && --it->second.second == 0) all.held.erase(it);
  file_.clear();
}

Result<DataFileClaim> claim_data_file(const fs::path& file, DataFileKind kind) {
  // Normalised as text, without touching the disk, so "d/./a" and "d/a" share a key and the file
  // need not exist yet.
  const std::string key = file.lexically_normal().string();
  Claims& all = claims();
  std::lock_guard lock(all.mutex);
  // A new entry starts at 0 and an existing one is left as it is, so the increment below serves
  // both. A refusal returns before it and changes no count.
  auto [it, fresh] = all.held.try_emplace(key, kind, 0);
  if (!fresh && it->second.first != kind)
    return fail(file.filename().string() + " is open as " + std::string(kind_name(it->second.first)) + ", not " +
                std::string(kind_name(kind)));
  ++it->second.second;
  DataFileClaim claim;
  claim.file_ = key;
  claim.kind_ = kind;
  // Moving into the result empties `claim`. Its destructor runs while the mutex is still held, and
  // only the empty name keeps `release` from locking it again.
  return claim;
}

}  // namespace qm::file_scope
