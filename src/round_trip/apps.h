// Outside applications for round trips: finding the user's editing programs, checking a program
// before it is used, remembering programs chosen in the file dialog, and starting a program (or
// Blender with the round-trip script, or the desktop's opener) on a work file.
//
// The page can start only programs this run found or that the user chose in the dialog (in this
// run or an earlier one, kept in "picked-apps.json"), and each is checked again when started.
//
//   "round_trip_find_apps" (task)        -> round_trip_find_apps(patterns)                      list of FoundApp
//   "round_trip_check_app" (main thread) -> check_editor_app(path)                              FoundApp
//   "round_trip_pick_app"  (task)        -> round_trip_pick_app(dialogs, paths, title)          path text or null
//   "round_trip_open"      (task)        -> round_trip_open(paths, appPath, file, launch)       null
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "local_ai/import/file_dialogs.h"
#include "records/records.h"
#include "shell/paths.h"

namespace qm::round_trip {

namespace fs = std::filesystem;

// One kind of application the page looks for, with the names that identify it.
struct AppPattern {
  std::string id;
  std::vector<std::string> patterns;

  bool operator==(const AppPattern&) const = default;
  static auto describe() {
    using R = AppPattern;
    return rec::record<R>("AppPattern", rec::field("id", &R::id), rec::field("patterns", &R::patterns));
  }
};

// A program found or checked; `id` is empty when it comes from a check.
struct FoundApp {
  std::string id;
  std::string path;
  std::string name;

  bool operator==(const FoundApp&) const = default;
  static auto describe() {
    using R = FoundApp;
    return rec::record<R>("FoundApp", rec::field("id", &R::id), rec::field("path", &R::path), rec::field("name", &R::name));
  }
};

// Directory entries one whole search may visit.
inline constexpr std::size_t kSearchBudget = 120'000;

// A program the search came across: the name patterns are compared with (the program's file name,
// or the id of the desktop entry that starts it) and the program file.
struct FoundProgram {
  std::string match_name;
  fs::path program;
};

// The file stem as text; empty when there is none or it is not UTF-8.
std::string file_stem_text(const fs::path& path);
// The form a program's stem is compared with the denied programs in: fully lower-cased, without a
// version suffix (the trailing run of digits, '.', '-' and '_'): "Python3.11" -> "python",
// "perl5.36" -> "perl", "gimp-2.10" -> "gimp".
std::string denied_name_form(std::string_view stem);
// Whether a program with this stem may never be started: empty or not UTF-8, a terminal, a shell,
// an interpreter, or a program that starts other programs; every name beginning with "python" too.
bool is_denied_program(std::string_view stem);
// The canonical form, or the path itself when it cannot be canonicalised.
fs::path canonical_or_same(const fs::path& path);
// Whether the whole name matches the pattern ('*' is the only wildcard; both sides lower-cased).
bool wildcard_match(std::string_view pattern, std::string_view name);

// Checks that `path` is an absolute path to an executable regular file whose name is not a shell,
// terminal, interpreter or other program that could run arbitrary commands.
Result<FoundApp> check_editor_app(const fs::path& path);

// Adds what lies below `folder` to `found`: executables, and the programs of desktop entries.
// Descends `depth` more levels; every entry takes one from `budget`.
void scan_app_folder(const fs::path& folder, int depth, std::size_t& budget, std::vector<FoundProgram>& found);
// The folders searched: the directories of PATH (not descended) and the "applications" folders of
// the XDG data folders, in that order.
struct SearchRoot {
  fs::path folder;
  int depth = 0;
};
std::vector<SearchRoot> search_roots();
std::vector<FoundApp> find_editor_apps(const std::vector<AppPattern>& patterns);
std::vector<FoundApp> round_trip_find_apps(const std::vector<AppPattern>& patterns);

// The programs allowed during this run.
void note_allowed_app(const fs::path& path);
bool is_known_app(const fs::path& root, const fs::path& path);
std::vector<fs::path> load_picked_apps(const fs::path& root);
Status remember_picked_app(const fs::path& root, const fs::path& path);

// Shows the program picker; the chosen program is checked, remembered and allowed.
Result<std::optional<std::string>> round_trip_pick_app(local_ai::model_import::FileDialogs& dialogs,
                                                       const shell::PathResolver& paths, const std::string& title);

// A program to start and forget.
struct DetachedCommand {
  fs::path program;
  std::vector<std::string> args;
  std::optional<fs::path> working_dir;
};
// Starts the program with the null device as its standard streams, in a session of its own, and
// reaps it on a thread of its own when it exits; it is not tracked and outlives the application.
Status spawn_detached(const DetachedCommand& command);

// The script Blender runs to import the model, save it beside as ".blend" and export on each save.
std::string_view round_trip_blender_script();

Status open_in_app(const fs::path& root, const std::optional<std::string>& app_path, const fs::path& file,
                   std::string_view launch);
Status round_trip_open(const shell::PathResolver& paths, const std::optional<std::string>& app_path,
                       const std::string& file, const std::string& launch);

}  // namespace qm::round_trip
