// The journal of a Folder Sync move: one file per project in the "folder-sync-migrations" folder of
// the application's data folder, rewritten whole after every step of the move (temporary sibling,
// flush, rename), so that a move cut short by a crash can still be finished or undone later.
//
// Every path the journal holds relative to the old or the new folder passes `safe_rel_path` before
// it is used, so a journal or a request can never reach outside those two folders.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/panic.h"
#include "core/result.h"
#include "folder_sync/records.h"

namespace qm::shell {
class App;
}

namespace qm::folder_sync {

inline constexpr std::string_view kMigrationsFolder = "folder-sync-migrations";

// The journal folder, or "app data dir: " with the resolver's text.
Result<std::filesystem::path> migrations_dir(const shell::App& app);

// 1 to 128 ASCII letters, digits, "-" and "_".
bool valid_project_id(std::string_view id);
// "<dir>/<id>.json", or "bad project id".
Result<std::filesystem::path> marker_path(const std::filesystem::path& dir, std::string_view project_id);

// Creates the folder (label "marker dir"), then writes the journal atomically through
// "<id>.json.tmp"; the previous journal stays whole when the write fails.
Status write_marker(const std::filesystem::path& dir, const Marker& marker);
// None when the project has no journal; "marker: ..." when it cannot be read; "marker unreadable: ..."
// when it does not read as a journal.
Result<std::optional<Marker>> read_marker(const std::filesystem::path& dir, std::string_view project_id);
// A journal that is not there counts as removed.
Status remove_marker(const std::filesystem::path& dir, std::string_view project_id);
// Every journal that reads, ordered by project (byte order, stable); never fails.
std::vector<Marker> pending_markers(const std::filesystem::path& dir);

// A relative path that stays below the folder it is joined to: leading "/" dropped, "/" and "\"
// both separate, "." after the first component dropped; "empty path" when nothing is left,
// "unsafe path: <text>" for a root, a drive, a leading ".", ".." or a NUL byte.
Result<std::filesystem::path> safe_rel_path(std::string_view text);
// The components joined with "/".
std::string rel_path_text(const std::filesystem::path& rel);

// A fresh journal for a request: phase copying, every item pending.
Marker new_marker(const CopyRequest& request);

// Runs a blocking step of a command; an exception it throws ends the step with
// "folder move stopped: <what went wrong>" instead of reaching the dispatcher.
template <typename T>
Result<T> run_move_step(const std::function<Result<T>()>& step) {
  std::optional<Result<T>> out;
  if (auto panic = guard_entry([&] { out.emplace(step()); })) return fail("folder move stopped: " + panic->message);
  return std::move(*out);
}

}  // namespace qm::folder_sync
