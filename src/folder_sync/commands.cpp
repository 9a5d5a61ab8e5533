/*
 * Runs the Folder Sync commands behind folder checks. A command that is handed folder paths checks
 * them as given, then passes on a judge that repeats the check on the opened folders. Commit and
 * rollback take only a project id, so for them the judge is the one check made here. The first
 * failing step ends the command with its error.
 */
#include "folder_sync/commands.h"

#include <system_error>

#include "file_scope/grants.h"
#include "folder_sync/commit.h"
#include "folder_sync/copy.h"
#include "folder_sync/journal.h"

namespace qm::folder_sync {

namespace fs = std::filesystem;

Status require_sync_folder(const shell::App& app, const std::string& from) {
  std::error_code ec;
  const fs::path old_folder = fs::canonical(from, ec);
  if (ec) return fail("old folder: " + ec.message());
  QM_TRY(auto folders, media_folders_from_settings(app));
  // Both sides are canonical, so a setting that reaches the old folder through a link still
  // matches. Each lookup sets ec anew, so one unresolved folder does not spoil the next.
  for (const auto& folder : folders) {
    // A Folder Sync folder that cannot be resolved matches nothing.
    const fs::path candidate = fs::canonical(folder, ec);
    if (!ec && candidate == old_folder) return ok();
  }
  return fail("the old folder is not a Folder Sync folder");
}

Status require_chosen_folder(const shell::App& app, const std::string& folder) {
  if (!file_scope::is_path_in_scope(app, folder)) return fail("that folder was not chosen in this app; choose it again");
  return ok();
}

namespace {

// The folders of a move, judged where they really are once opened: both chosen in this application.
FolderJudge chosen_folders(const shell::App& app) {
  // The judge holds a reference to app and must not outlive it.
  return [&app](const fs::path& from, const fs::path& to) -> Status {
    QM_TRY_VOID(require_chosen_folder(app, from));
    return require_chosen_folder(app, to);
  };
}

}  // namespace

Result<std::vector<Marker>> folder_sync_migrations_pending(const shell::App& app) {
  QM_TRY(fs::path dir, migrations_dir(app));
  return run_move_step<std::vector<Marker>>([&]() -> Result<std::vector<Marker>> { return pending_markers(dir); });
}

Result<CopyReport> folder_sync_migrate_copy(const shell::App& app, const CopyRequest& request,
                                            const ProgressSink& on_progress) {
  QM_TRY_VOID(require_sync_folder(app, request.from));
  QM_TRY_VOID(require_chosen_folder(app, request.from));
  QM_TRY_VOID(require_chosen_folder(app, request.to));
  QM_TRY(fs::path dir, migrations_dir(app));
  // Checked again on the opened folders: a folder swapped for a link since the checks above is judged
  // by where it leads.
  const FolderJudge judge = [&app](const fs::path& from, const fs::path& to) -> Status {
    QM_TRY_VOID(require_sync_folder(app, from.string()));
    QM_TRY_VOID(require_chosen_folder(app, from));
    return require_chosen_folder(app, to);
  };
  return run_move_step<CopyReport>([&] { return migrate_copy(dir, request, on_progress, judge); });
}

// The folders come from the marker kept for project_id. Without a marker commit_move returns an
// empty report, and it refuses a copy that did not finish.
Result<CommitReport> folder_sync_migrate_commit(const shell::App& app, const std::string& project_id) {
  QM_TRY(fs::path dir, migrations_dir(app));
  return run_move_step<CommitReport>([&] { return commit_move(dir, project_id, chosen_folders(app)); });
}

Status folder_sync_migrate_rollback(const shell::App& app, const std::string& project_id) {
  QM_TRY(fs::path dir, migrations_dir(app));
  return run_move_step<void>([&] { return rollback_move(dir, project_id, chosen_folders(app)); });
}

// Prefixes may overlap: "a" and "a/b" still list each file once, sorted by path. A chosen root
// that cannot be opened gives an empty list, and its judge is not asked.
Result<std::vector<ListedFile>> folder_sync_list(const shell::App& app, const std::string& root,
                                                 const std::vector<std::string>& prefixes) {
  QM_TRY_VOID(require_chosen_folder(app, root));
  return run_move_step<std::vector<ListedFile>>([&] {
    return list_sync_files(root, prefixes, [&app](const fs::path& real) { return require_chosen_folder(app, real); });
  });
}

}  // namespace qm::folder_sync
