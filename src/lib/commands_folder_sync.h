// Bodies of the Folder Sync rows: moving a project's files into a new Folder Sync folder (copy,
// commit, undo, the moves left pending by a crash), listing a chosen folder, its media files for
// the web view, and free space.
#pragma once

#include "core/result.h"
#include "shell/types.h"

namespace qm::lib {

class Call;

Result<shell::Reply> folder_sync_list_command(Call& c);
Result<shell::Reply> folder_sync_migrate_copy_command(Call& c);
Result<shell::Reply> folder_sync_migrate_commit_command(Call& c);
Result<shell::Reply> folder_sync_migrate_rollback_command(Call& c);
Result<shell::Reply> folder_sync_migrations_pending_command(Call& c);
Result<shell::Reply> disk_free_bytes_command(Call& c);
// Lets the page load one media file of a chosen Folder Sync folder through the "asset" scheme.
Result<shell::Reply> allow_media_file_command(Call& c);

}  // namespace qm::lib
