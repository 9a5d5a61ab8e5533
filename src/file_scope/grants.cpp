/*
 * Gives the page access to files for one run and takes that access out of the saved scope at the
 * next start. Dropped or opened paths are resolved by classify and handed to add_scope_grants,
 * which writes them to the note list and then allows them. At the next start drop_run_grants
 * compares those notes with the saved scope, removes the matching entries and deletes the notes;
 * forget_run_grants takes a path off the list when its grant should last. The note file is shared
 * state, and the functions that change it hold one mutex from read to write.
 */
#include "file_scope/grants.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/log.h"
#include "file_scope/files.h"
#include "file_scope/keys.h"
#include "file_scope/persisted.h"
#include "records/records.h"
#include "shell/app.h"

namespace qm::file_scope {

namespace fs = std::filesystem;

namespace {

// Serialises every read and write of the grant-note list. Nothing it guards can be left half-done
// by a failing holder, so a plain mutex serves.
std::mutex g_session_grants_lock;

// The key a note is compared by: notes are plain paths, patterns are escaped, so a note is escaped
// first and both come out of the same unescaping.
std::string note_key(const std::string& note) { return identity_key(escape_glob(note)); }

// Replaces the whole list and takes no lock itself: both callers already hold
// g_session_grants_lock, which is not recursive.
Status write_session_grants(const fs::path& local, const std::vector<std::string>& notes) {
  std::error_code ec;
  fs::create_directories(local, ec);
  if (ec) return fail(ec.message());
  rec::Value list = rec::Value::array();
  for (const auto& n : notes) list.push_back(n);
  return write_in_place(local / kSessionGrantsFile, rec::dump(list));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Existing files and folders among the texts, by their resolved paths.
std::vector<ScopeTarget> classify(const std::vector<std::string>& texts) {
  std::vector<ScopeTarget> targets;
  for (const auto& text : texts) {
    // The URL form is tried first. A text that is neither an accepted file URL nor an absolute
    // path is dropped, so a relative path is never resolved against the working directory.
    std::optional<fs::path> path = path_from_file_url(text);
    if (!path) {
      if (text.find('\0') != std::string::npos || !fs::path(text).is_absolute()) continue;
      path = fs::path(text);
    }
    auto resolved = canonical_path(*path);
    if (!resolved) continue;
    std::error_code ec;
    const fs::file_status st = fs::status(*resolved, ec);
    if (ec) continue;
    // Sockets, devices and other special files match neither branch and get no grant.
    if (fs::is_regular_file(st)) {
      targets.push_back({ScopeTarget::Kind::file, *resolved});
    } else if (fs::is_directory(st)) {
      targets.push_back({ScopeTarget::Kind::directory, *resolved});
    }
  }
  return targets;
}

}  // namespace

// A missing file, a failed read and a wrong shape all give an empty list, so callers cannot tell
// them apart. It takes no lock; the callers in this file hold it.
std::vector<std::string> read_session_grants(const fs::path& file) {
  auto bytes = read_if_exists(file);
  if (!bytes || !*bytes) return {};
  auto list = rec::read_text<std::vector<std::string>>(**bytes);
  return list ? std::move(list).value() : std::vector<std::string>{};
}

void add_scope_grants(shell::App& app, FsScope& scope, const std::vector<ScopeTarget>& targets) {
  std::vector<std::string> notes;
  for (const auto& t : targets) {
    // A forbidden target is refused below; noting it would record a grant that never happened.
    if (scope.is_forbidden(t.path) || scope.is_allowed(t.path)) continue;
    for (auto& form : scope_forms(t.path))
      if (is_utf8(form)) notes.push_back(std::move(form));  // other names are never saved
  }
  if (!notes.empty()) {
    if (auto local = app.path().app_local_data_dir()) {
      // Held across the read and the write, so two additions cannot both start from the same old
      // list and lose one another's notes.
      std::lock_guard lock(g_session_grants_lock);
      std::vector<std::string> old = read_session_grants(*local / kSessionGrantsFile);
      std::vector<std::string> list;
      std::set<std::string> seen;
      auto take = [&](const std::string& n) {
        if (list.size() < kMaxSessionGrants && seen.insert(n).second) list.push_back(n);
      };
      // New notes go in first, then the old ones from the newest back, so the size limit cuts off
      // the oldest. With old notes x, y and new notes a, b the list is built as a, b, y, x and
      // reversed to x, y, b, a, which keeps the oldest first in the file.
      for (const auto& n : notes) take(n);
      for (auto it = old.rbegin(); it != old.rend(); ++it) take(*it);
      std::reverse(list.begin(), list.end());
      if (auto written = write_session_grants(*local, list); !written)
        log::warn(kLogTarget, "could not note the files granted for this run: {}", written.message());
    }
  }
  // Allowing comes after noting. If the program stops in between, a note without a grant remains,
  // which costs nothing; a grant without a note could outlast the run.
  for (const auto& t : targets) {
    if (auto allowed = scope.allow(t, false, Grant::run); !allowed)
      log::warn(kLogTarget, "could not allow {} for the page: {}", debug_text(t), allowed.message());
  }
}

void grant_scope_paths(shell::App& app, const std::vector<std::string>& texts) {
  FsScope* scope = scope_of(app);
  if (!scope || texts.empty()) return;
  add_scope_grants(app, *scope, classify(texts));
}

void grant_dropped_paths(shell::Window& window, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::drag_drop) return;
  FsScope* scope = scope_of(window.app());
  if (!scope) return;
  add_scope_grants(window.app(), *scope, classify(event.paths));
}

bool is_path_in_scope(const shell::App& app, const fs::path& path) {
  const FsScope* scope = scope_of(app);
  return scope && scope->is_allowed(path);
}

bool is_path_forbidden(const shell::App& app, const fs::path& path) {
  const FsScope* scope = scope_of(app);
  // Without a scope the answer is the refusing one, just as is_path_in_scope then says no.
  return !scope || scope->is_forbidden(path);
}

void forbid_private_files(shell::App& app) {
  FsScope* scope = scope_of(app);
  if (!scope) return;
  // The flag beside each target says whether the ban reaches everything below it: not for the
  // single files, but for the whole round-trip folder. One failed ban does not stop the others.
  std::vector<std::pair<ScopeTarget, bool>> targets;
  if (auto config = app.path().app_config_dir())
    for (const char* name : {"python.json", "ai_endpoints.json", "mcp.json"})
      targets.push_back({{ScopeTarget::Kind::file, *config / name}, false});
  if (auto local = app.path().app_local_data_dir())
    targets.push_back({{ScopeTarget::Kind::directory, *local / "round-trip"}, true});
  for (const auto& [target, recursive] : targets) {
    if (auto forbidden = scope->forbid(target, recursive); !forbidden)
      log::warn(kLogTarget, "could not forbid {} to the page: {}", debug_text(target), forbidden.message());
  }
}

// Must run before the saved scope is restored, or last run's grants would come back to life. Each
// early return after a failure keeps the note file, so the same clean-up is tried at the next
// start.
void drop_run_grants(shell::App& app) {
  auto data = app.path().app_data_dir();
  auto local = app.path().app_local_data_dir();
  if (!data || !local) return;
  std::lock_guard lock(g_session_grants_lock);
  const fs::path notes_file = *local / kSessionGrantsFile;
  const std::vector<std::string> notes = read_session_grants(notes_file);
  if (notes.empty()) return;

  const fs::path scope_file = *data / kPersistedScopeFile;
  auto bytes = read_if_exists(scope_file);
  if (!bytes) {
    log::warn(kLogTarget, "could not read the saved file scope: {}", bytes.message());
    return;
  }
  if (*bytes) {
    auto saved = read_persisted_scope(**bytes);
    if (!saved) {
      log::warn(kLogTarget, "the saved file scope has a shape this cannot read; left as it is");
      return;
    }
    std::set<std::string> granted;
    for (const auto& n : notes) granted.insert(note_key(n));
    std::set<std::string> lasting;
    for (const auto& p : saved->allowed) {
      const std::string key = identity_key(p);
      if (last_pattern_segment(key) == "**")
        if (auto parent = pattern_parent(key)) lasting.emplace(*parent);
    }
    std::vector<std::string> kept;
    for (const auto& p : saved->allowed) {
      const std::string key = identity_key(p);
      std::optional<std::string> subject = key;
      if (last_pattern_segment(key) == "*") {
        auto parent = pattern_parent(key);
        subject = parent ? std::optional<std::string>(std::string(*parent)) : std::nullopt;
      }
      const bool drop = subject && granted.contains(*subject) && !lasting.contains(*subject);
      if (!drop) kept.push_back(p);
    }
    // Entries are only ever removed, so an equal count means nothing changed and the file need not
    // be rewritten.
    if (kept.size() != saved->allowed.size()) {
      if (auto written = save_persisted_scope(scope_file, {kept, saved->forbidden}); !written) {
        log::warn(kLogTarget, "could not tidy the saved file scope: {}", written.message());
        return;
      }
    }
  }
  // Deleted last, once the saved scope no longer holds the noted grants.
  remove_quietly(notes_file);
}

// Without this, the next drop_run_grants would remove a grant that is now meant to last. Every
// form of the path is looked up by the same key that clean-up uses, and the file is rewritten only
// if a note went away.
void forget_run_grants(shell::App& app, const fs::path& path) {
  auto local = app.path().app_local_data_dir();
  if (!local) return;
  std::lock_guard lock(g_session_grants_lock);
  const fs::path notes_file = *local / kSessionGrantsFile;
  std::vector<std::string> notes = read_session_grants(notes_file);
  if (notes.empty()) return;
  std::set<std::string> keys;
  for (const auto& form : scope_forms(path)) keys.insert(note_key(form));
  const size_t before = notes.size();
  std::erase_if(notes, [&](const std::string& n) { return keys.contains(note_key(n)); });
  if (notes.size() == before) return;
  if (auto written = write_session_grants(*local, notes); !written)
    log::warn(kLogTarget, "could not note the files granted for this run: {}", written.message());
}

bool folder_sync_granted(const shell::App& app, const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  std::vector<std::string> forms{folded_key(path)};
  // The written and the resolved path must both pass the sensitivity test, so a link into a
  // sensitive folder is refused even where the scope would allow it.
  if (auto c = canonical_path(path)) forms.push_back(folded_key(c->string()));
  const SensitiveFolders sensitive = sensitive_folders(app);
  for (const auto& f : forms)
    if (is_sensitive_path(sensitive, f)) return false;
  return is_path_in_scope(app, path);
}

}  // namespace qm::file_scope
