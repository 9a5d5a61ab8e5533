// The once-per-install grant of the Folder Sync folders: each folder the user chose in the settings
// and granted before is granted again with everything inside it.
#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "core/log.h"
#include "file_scope/files.h"
#include "file_scope/grants.h"
#include "file_scope/keys.h"
#include "file_scope/persisted.h"
#include "records/records.h"
#include "shell/app.h"

namespace qm::file_scope {

namespace fs = std::filesystem;

namespace {

// What became of one candidate folder. Only not_a_folder and refused ask for another try at a
// later start; the other outcomes are final.
enum class Outcome { granted, skipped, sensitive, not_granted_before, not_a_folder, refused };

// Counts the non-empty parts between slashes, so "/home/ann" gives 2 and "/" gives 0. Leading,
// trailing and doubled slashes add nothing.
size_t segment_count(std::string_view key) {
  size_t n = 0;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

// Reads the number of earlier tries from the pending file. The whole trimmed text must be one
// number that fits 32 bits: "3" and a line break gives 3, while "3x", "-1", an empty file, a
// missing file or a failed read gives 0, which starts the count again.
uint32_t attempts_so_far(const fs::path& pending) {
  auto bytes = read_if_exists(pending);
  if (!bytes || !*bytes) return 0;
  std::string_view text = **bytes;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  uint32_t n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return n;
}

Outcome grant_folder(FsScope& scope, const SensitiveFolders& sensitive, const std::set<std::string>& granted_before,
                     const std::string& folder) {
  // Only whole paths at least two folders deep: a drive or the root alone is never granted. Drive
  // letters name nothing here, so a path must be absolute.
  const std::string key = folded_key(folder);
  // "/home" has one part and is skipped; "/home/ann" has two and goes on to the tests below.
  if (!fs::path(folder).is_absolute() || segment_count(key) < 2) return Outcome::skipped;

  std::vector<std::string> folded{key};
  std::vector<std::string> identity{identity_key(folder)};
  // The folder is judged both as written and with its links resolved, so a link in a harmless
  // place cannot stand in for a sensitive folder. Resolving fails for a folder that is not there;
  // then only the written form is tested.
  if (auto c = canonical_path(folder)) {
    if (folded_key(c->string()) != key) folded.push_back(folded_key(c->string()));
    identity.push_back(identity_key(c->string()));
  }
  for (const auto& f : folded)
    if (is_sensitive_path(sensitive, f)) return Outcome::sensitive;
  // Either spelling may match, since the saved scope may hold the link or its target. The keys
  // here are the case-sensitive ones: a folder that differs only in case is another folder and was
  // not granted.
  if (std::none_of(identity.begin(), identity.end(), [&](const std::string& k) { return granted_before.contains(k); }))
    return Outcome::not_granted_before;
  std::error_code ec;
  // This comes after the tests above, so a missing folder causes a retry only if it would
  // otherwise qualify. An error while looking counts as "not a folder".
  if (!fs::is_directory(folder, ec)) return Outcome::not_a_folder;
  if (auto allowed = scope.allow_directory(folder, true); !allowed) {
    log::warn(kLogTarget, "could not grant Folder Sync folder {}: {}", folder, allowed.message());
    return Outcome::refused;
  }
  return Outcome::granted;
}

}  // namespace

// Gives an empty list for a null pointer or a value that is not an object, and passes over entries
// without a usable path. Repeated paths stay in; the caller drops them.
std::vector<std::string> project_folder_paths(const rec::Value* value) {
  std::vector<std::string> out;
  if (!value || !value->is_object()) return out;
  // Objects hold their members sorted by name: ascending byte order.
  for (const auto& [name, member] : value->items()) {
    if (!member.is_object()) continue;
    auto path = member.find("path");
    if (path != member.end() && path->is_string() && !path->get_ref<const std::string&>().empty())
      out.push_back(path->get<std::string>());
  }
  return out;
}

// Collects the candidate folders from the settings, tries each against the saved scope, then
// records the result in one of two marker files. The returns before that last step write no
// marker, so the next start begins again without a try being counted.
void upgrade_folder_sync_grants(shell::App& app) {
  FsScope* scope = scope_of(app);
  auto data = app.path().app_data_dir();
  auto local = app.path().app_local_data_dir();
  if (!scope || !data || !local) return;
  std::error_code ec;
  if (fs::exists(*local / kFolderSyncDone, ec)) return;

  auto settings_bytes = read_if_exists(*data / kSettingsFile);
  if (!settings_bytes) {
    log::warn(kLogTarget, "could not read the settings: {}", settings_bytes.message());
    return;
  }
  // A missing settings file leaves this empty object: there are no candidates, nothing asks for a
  // retry, and the work is marked done.
  rec::Value settings = rec::Value::object();
  if (*settings_bytes) {
    auto parsed = rec::parse(**settings_bytes);
    if (!parsed) {
      log::warn(kLogTarget, "could not read the Folder Sync folders from the settings: {}", parsed.message());
      return;
    }
    settings = std::move(parsed).value();
  }

  std::set<std::string> granted_before;
  auto scope_bytes = read_if_exists(*data / kPersistedScopeFile);
  if (!scope_bytes) {
    // A read that failed this time says nothing about what the user granted: try at the next start
    // rather than settle on "never granted" for good.
    log::warn(kLogTarget, "could not read the saved file scope: {}", scope_bytes.message());
    return;
  }
  if (*scope_bytes) {
    if (auto saved = read_persisted_scope(**scope_bytes)) {
      // Saved entries are patterns, so they go through the same key function as the folders they
      // are compared with in grant_folder.
      for (const auto& p : saved->allowed) granted_before.insert(identity_key(p));
    } else {
      log::warn(kLogTarget, "the saved file scope has a shape this cannot read; no Folder Sync folder is granted");
    }
  }

  const SensitiveFolders sensitive = sensitive_folders(app);
  std::vector<std::string> candidates;
  if (settings.is_object()) {
    auto main = settings.find("filesDestinationPath");
    if (main != settings.end() && main->is_object()) {
      auto path = main->find("path");
      if (path != main->end() && path->is_string() && !path->get_ref<const std::string&>().empty())
        candidates.push_back(path->get<std::string>());
    }
    auto by_project = settings.find("filesDestinationPathByProject");
    for (auto& p : project_folder_paths(by_project == settings.end() ? nullptr : &*by_project)) candidates.push_back(p);
  }

  bool retry = false;
  std::vector<std::string> seen;
  for (const auto& folder : candidates) {
    // Drops exact repeats only, such as a project that uses the main folder. Two spellings of one
    // folder are each tried.
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    const Outcome outcome = grant_folder(*scope, sensitive, granted_before, folder);
    // A folder that is not there now (a detached drive), or that the scope refused, is tried again.
    if (outcome == Outcome::not_a_folder || outcome == Outcome::refused) retry = true;
  }

  const uint32_t attempts = attempts_so_far(*local / kFolderSyncPending);
  // Stops at the largest value instead of wrapping to 0, which would look like a fresh start and
  // allow more retries.
  const uint32_t attempt = attempts == std::numeric_limits<uint32_t>::max() ? attempts : attempts + 1;
  fs::create_directories(*local, ec);
  if (ec) {
    log::warn(kLogTarget, "could not note how far the Folder Sync folder grants got: {}", ec.message());
    return;
  }
  Status noted = ok();
  // With retries needed each time, the pending file goes through 1, 2, 3 and 4; the fifth try
  // fails this test and writes the done marker, so a folder that never comes back does not keep
  // this running at every start.
  if (retry && attempt < 5) {
    noted = write_in_place(*local / kFolderSyncPending, std::to_string(attempt));
  } else {
    noted = write_in_place(*local / kFolderSyncDone, "done");
    // The done marker is written first. If removing the pending file fails, the leftover does no
    // harm, because the done marker is checked before anything else.
    if (noted) fs::remove(*local / kFolderSyncPending, ec);
  }
  if (!noted) log::warn(kLogTarget, "could not note how far the Folder Sync folder grants got: {}", noted.message());
}

}  // namespace qm::file_scope
