// The program's own rules around the page's file-system scope:
// - grants for this run only (dropped paths, files opened from the command line or by a second
//   launch), noted in "session-grants.json" before they are made;
// - at the next start, those notes taken out of the saved scope before it is restored;
// - the private configuration files and the round-trip folder forbidden at every start;
// - the Folder Sync folders granted again recursively once per install;
// - the scope tests other modules use, and the test behind "folder_sync_granted".
// Everything here is short and runs on the main thread; failures are logged (target
// `quill_moor_lib::file_scope`, level warn) and never reach the page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_scope/scope.h"
#include "records/value.h"
#include "shell/types.h"

namespace qm::shell {
class App;
class Window;
}  // namespace qm::shell

namespace qm::file_scope {

inline constexpr std::string_view kSessionGrantsFile = "session-grants.json";
inline constexpr size_t kMaxSessionGrants = 2000;
inline constexpr std::string_view kFolderSyncDone = "folder-sync-recursive.done";
inline constexpr std::string_view kFolderSyncPending = "folder-sync-recursive.pending";
inline constexpr std::string_view kSettingsFile = "quillmoor-settings.bin";

// The grant-note list (oldest first); empty when the file is missing, unreadable or not an array of
// texts.
std::vector<std::string> read_session_grants(const std::filesystem::path& file);

// Notes the targets the scope does not allow yet, then allows each for this run (a folder with its
// direct entries only). Targets the scope forbids are neither noted nor allowed.
void add_scope_grants(shell::App& app, FsScope& scope, const std::vector<ScopeTarget>& targets);

// Existing files and folders among `texts` ("file:" URLs or absolute paths), granted for this run;
// nothing without a scope.
void grant_scope_paths(shell::App& app, const std::vector<std::string>& texts);

// The window-event hook: the paths of a drop are granted for this run.
void grant_dropped_paths(shell::Window& window, const shell::WindowEvent& event);

// The tests other modules use: allowed (false without a scope) and forbidden (true without one).
bool is_path_in_scope(const shell::App& app, const std::filesystem::path& path);
bool is_path_forbidden(const shell::App& app, const std::filesystem::path& path);

// Set-up steps, in the order the set-up hook calls them (the persistence plugin is added between
// the second and the third).
void forbid_private_files(shell::App& app);
void drop_run_grants(shell::App& app);
void upgrade_folder_sync_grants(shell::App& app);

// Takes a path out of this run's grant notes: it was granted for good meanwhile.
void forget_run_grants(shell::App& app, const std::filesystem::path& path);

// The per-project Folder Sync folders of the settings value, in ascending byte order of the
// project keys (non-empty "path" texts only).
std::vector<std::string> project_folder_paths(const rec::Value* value);

// Whether the page may use `path` as a Folder Sync folder: not sensitive, and in the scope.
bool folder_sync_granted(const shell::App& app, const std::string& path);

}  // namespace qm::file_scope
