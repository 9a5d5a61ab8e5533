// The page's file-system scope: the compiled-in "fs" patterns plus what the program and the user
// allow and forbid while it runs. Registered as managed state by the file-system plugin; every other
// part of the program reaches it through `scope_of(app)`.
//
// Paths are made absolute, normalised and resolved through their links before every test (a link
// inside a granted folder that leads out of it does not carry the grant). A forbidden pattern wins
// over any allowed one, and allowing a path that the scope forbids is refused.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "permissions/path_scope.h"
#include "shell/plugin.h"

namespace qm::shell {
class App;
}

namespace qm::file_scope {

// What is granted or forbidden.
struct ScopeTarget {
  enum class Kind { file, directory };
  Kind kind = Kind::file;
  std::filesystem::path path;
  bool operator==(const ScopeTarget&) const = default;
};

// The target as log records show it: File("/a/b") or Directory("/a").
std::string debug_text(const ScopeTarget& target);

// How long an allowed path is meant to last: for good (the user chose it), for this run only
// (dropped, opened), or taken back from the saved scope at start.
enum class Grant { lasting, run, restored };

struct ScopeChange {
  enum class Kind { allowed, forbidden };
  Kind kind = Kind::allowed;
  ScopeTarget target;
  Grant grant = Grant::lasting;
  // New patterns entered the scope (false when the same patterns were already there).
  bool added = false;
};

// Escapes the glob characters of a path text: "*" as "[*]", "?" as "[?]", "[" as "[[]", "]" as "[]]".
std::string escape_glob(std::string_view text);

// The texts under which a path enters the scope: its normalised form when that names the same place
// as its resolved form, then the resolved form (once when they are equal).
std::vector<std::string> scope_forms(const std::filesystem::path& path);

// A saved pattern as the scope writes it: an escaped path, optionally followed by "/*" or "/**".
struct SavedPattern {
  std::filesystem::path path;
  permissions::PathPattern::Reach reach = permissions::PathPattern::Reach::itself;
};
// None for a text that is not of that form (other globs, a relative path).
std::optional<SavedPattern> parse_saved_pattern(std::string_view text);

class FsScope {
 public:
  // Nothing allowed, nothing forbidden.
  FsScope();
  // The compiled-in global scope over this user's base folders.
  FsScope(const permissions::Scope& global, const permissions::BaseFolders& bases);

  bool is_allowed(const std::filesystem::path& path) const;
  // True when the path cannot be resolved or matches a forbidden pattern.
  bool is_forbidden(const std::filesystem::path& path) const;

  // Each adds the path as given (normalised) and, when it differs, its canonical form. Refused with
  // "forbidden path: <path>" for a relative path or one the scope forbids.
  Status allow_file(const std::filesystem::path& path, Grant grant = Grant::lasting);
  Status allow_directory(const std::filesystem::path& path, bool recursive, Grant grant = Grant::lasting);
  Status allow(const ScopeTarget& target, bool recursive, Grant grant = Grant::lasting);
  Status forbid_file(const std::filesystem::path& path);
  Status forbid_directory(const std::filesystem::path& path, bool recursive);
  Status forbid(const ScopeTarget& target, bool recursive);

  // Puts saved patterns back (no change is reported); texts not of the saved form are skipped.
  void restore(const std::vector<std::string>& allowed, const std::vector<std::string>& forbidden);

  // The patterns added while the program runs, in the order they came, each once.
  std::vector<std::string> allowed_patterns() const;
  std::vector<std::string> forbidden_patterns() const;

  // Called after every allow and forbid, on the thread that made it.
  void on_change(std::function<void(const ScopeChange&)> listener);

 private:
  // The pattern texts of one target (normalised and canonical forms), as saved.
  static std::vector<std::pair<std::string, permissions::PathPattern>> patterns_of(const std::filesystem::path& path,
                                                                                  bool directory, bool recursive);
  bool add(bool allowed, std::vector<std::pair<std::string, permissions::PathPattern>> patterns);
  void notify(const ScopeChange& change);

  permissions::PathScope scope_;
  // Allows every absolute path and shares every forbidden pattern: what it refuses is forbidden.
  permissions::PathScope forbidden_probe_;
  mutable std::mutex mutex_;
  std::vector<std::string> allowed_;
  std::vector<std::string> forbidden_;
  std::vector<std::function<void(const ScopeChange&)>> listeners_;
};

// The scope, or nullptr when no file-system plugin registered one.
FsScope* scope_of(const shell::App& app);

// The file-system plugin's scope part: registers an FsScope built from `global` when it is set up,
// and lets a path the user grants for good leave this run's grant notes.
std::unique_ptr<shell::Plugin> make_fs_plugin(permissions::Scope global);

}  // namespace qm::file_scope
