// Scope keys: the comparable text form of a path or a scope pattern, and the folders that no Folder
// Sync folder may be, lie in or contain.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {
class App;
}

namespace qm::file_scope {

inline constexpr std::string_view kLogTarget = "quill_moor_lib::file_scope";

// The key of a path or pattern: glob escapes undone, a verbatim prefix dropped, backslashes turned
// into "/" (`to_slashes`), empty and "." parts dropped, lower-cased (`lower`).
std::string scope_path_pattern(std::string_view text, bool to_slashes, bool lower);

// Keys that tell two paths apart as this file system does: it is case-sensitive and "\" is an
// ordinary character in a name, so identity compares keys made with neither option. Sensitivity
// tests use the folded form, which only ever refuses more.
inline std::string identity_key(std::string_view text) { return scope_path_pattern(text, false, false); }
inline std::string folded_key(std::string_view text) { return scope_path_pattern(text, true, true); }

// The text after the last "/" (the whole key without one; "" when it ends in "/").
std::string_view last_pattern_segment(std::string_view key);
// The text before the last "/"; "/" when that slash is the first byte; none without a "/".
std::optional<std::string_view> pattern_parent(std::string_view key);
// `x` equals `root` or lies inside it (whole components).
bool is_same_or_inside(std::string_view x, std::string_view root);

// The canonical form of an existing path (links resolved), none when it cannot be made.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

struct SensitiveFolders {
  // Refused when a key is one of them, lies inside one, or contains one.
  std::vector<std::string> closed_trees;
  // Refused when a key is one of them or contains one.
  std::vector<std::string> open_roots;
};

// Built afresh from the user's and the application's folders (folded keys).
SensitiveFolders sensitive_folders(const shell::App& app);
bool is_sensitive_path(const SensitiveFolders& folders, std::string_view key);

}  // namespace qm::file_scope
