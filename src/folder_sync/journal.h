// The journal of a Folder Sync move: one file per project in the "folder-sync-migrations" folder of
// the application's data folder, so that a move cut short by a crash can still be finished or undone
// later. The file starts with the whole record, written atomically (temporary sibling, flush,
// rename) when a move starts or changes phase; every step after that appends one line, so a move of
// n files writes O(n) bytes, not O(n^2). The lines are synced in batches (`Journal::sync`); reading
// replays them over the record and ignores a torn tail (a line that is cut short or does not match
// its check). A journal written whole by an earlier version is the record alone and reads the same.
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
#include "core/unique_fd.h"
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

// Creates the folder (label "marker dir"), then writes the whole record atomically (the appended
// steps folded in); the previous journal stays whole when the write fails.
Status write_marker(const std::filesystem::path& dir, const Marker& marker);
// The journal's text read back: the record, then each whole step line applied in order; reading
// stops at the first line that is cut short or damaged.
Result<Marker> replay_journal(std::string_view text);

struct JournalStep;

// A running move's journal: the record in memory and the file its steps are appended to. Each step
// is written at once (a killed process loses none of them); `sync` makes the steps so far durable.
class Journal {
 public:
  // Writes `marker` whole as the journal's start and opens it for appending.
  static Result<Journal> start(const std::filesystem::path& dir, Marker marker);

  Marker& marker() { return marker_; }
  const Marker& marker() const { return marker_; }

  // Appends the current state of item `index` (and of every item noted with `note_item` since).
  Status item(std::size_t index);
  // The item's new state goes out with the next appended step (or `write_noted`).
  void note_item(std::size_t index);
  // Appends the state of every item noted since the last step, in one write.
  Status write_noted();
  // Appends folders about to be created under the new folder (added to createdDirs, each once).
  Status created_dirs(const std::vector<std::string>& dirs);
  // Appends the new phase and syncs everything before it.
  Status phase(MovePhase phase);
  // Flushes the appended steps to the disk. Appending never flushes by itself: the caller decides
  // when a step may become durable (a copy's "copied" step only after its data is).
  Status sync();

 private:
  Journal(std::filesystem::path dir, Marker marker, UniqueFd file)
      : dir_(std::move(dir)), marker_(std::move(marker)), file_(std::move(file)) {}
  Status append(const std::vector<JournalStep>& steps);

  std::filesystem::path dir_;
  Marker marker_;
  UniqueFd file_;
  std::vector<std::size_t> noted_;
  bool dirty_ = false;
};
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
  return stopped_as<T>("folder move stopped: ", step);
}

}  // namespace qm::folder_sync
