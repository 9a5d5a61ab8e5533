// The Folder Sync commands, as plain functions over the application handle and the arguments already
// read. The command dispatcher reads the arguments, calls these and writes the replies (records in
// folder_sync/records.h).
//
//   "folder_sync_list"               (task)   -> folder_sync_list(app, root, prefixes)       list of ListedFile
//   "folder_sync_migrate_copy"       (task)   -> folder_sync_migrate_copy(app, request, sink) CopyReport
//   "folder_sync_migrate_commit"     (task)   -> folder_sync_migrate_commit(app, projectId)   CommitReport
//   "folder_sync_migrate_rollback"   (task)   -> folder_sync_migrate_rollback(app, projectId) null
//   "folder_sync_migrations_pending" (task)   -> folder_sync_migrations_pending(app)          list of Marker
//   "allow_media_file"               (inline) -> allow_media_file(app, path, admit)           null
//   "disk_free_bytes"                (inline) -> disk_free_bytes(path)                        u64
//
// Each failure is the reply's error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "folder_sync/copy.h"
#include "folder_sync/media.h"
#include "folder_sync/records.h"

namespace qm::shell {
class App;
}

namespace qm::folder_sync {

// `from`, canonical, is one of the Folder Sync folders of the settings.
Status require_sync_folder(const shell::App& app, const std::string& from);
// The user chose `folder` in this application (the page's file-system scope covers it).
Status require_chosen_folder(const shell::App& app, const std::string& folder);

Result<std::vector<Marker>> folder_sync_migrations_pending(const shell::App& app);
Result<CopyReport> folder_sync_migrate_copy(const shell::App& app, const CopyRequest& request,
                                            const ProgressSink& on_progress);
Result<CommitReport> folder_sync_migrate_commit(const shell::App& app, const std::string& project_id);
Status folder_sync_migrate_rollback(const shell::App& app, const std::string& project_id);
Result<std::vector<ListedFile>> folder_sync_list(const shell::App& app, const std::string& root,
                                                 const std::vector<std::string>& prefixes);

}  // namespace qm::folder_sync
