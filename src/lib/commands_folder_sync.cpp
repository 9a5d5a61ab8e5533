/*
 * Adapts page calls to the folder_sync module: each handler unpacks its arguments, calls one
 * function there and turns the result into JSON or null. A failed step leaves the handler at once
 * with that error, so the module is never called with a half-read request. Commit and rollback
 * name a move by its project id alone.
 */
#include "lib/commands_folder_sync.h"

#include "asset_protocol/asset_protocol.h"
#include "folder_sync/commands.h"
#include "lib/dispatcher.h"

namespace qm::lib {

Result<shell::Reply> folder_sync_list_command(Call& c) {
  QM_TRY(std::string root, c.value<std::string>("root"));
  QM_TRY(auto prefixes, c.value<std::vector<std::string>>("prefixes"));
  QM_TRY(auto files, folder_sync::folder_sync_list(c.app(), root, prefixes));
  return json_reply(files);
}

Result<shell::Reply> folder_sync_migrate_copy_command(Call& c) {
  QM_TRY(auto request, c.value<folder_sync::CopyRequest>("request"));
  // Fetched before the copy starts, so a call without a usable progress channel fails with no file
  // copied.
  QM_TRY(shell::Channel channel, c.channel("onProgress"));
  QM_TRY(auto report, folder_sync::folder_sync_migrate_copy(
                          c.app(), request, channel_sender<folder_sync::Progress>(std::move(channel))));
  return json_reply(report);
}

Result<shell::Reply> folder_sync_migrate_commit_command(Call& c) {
  QM_TRY(std::string project_id, c.value<std::string>("projectId"));
  QM_TRY(auto report, folder_sync::folder_sync_migrate_commit(c.app(), project_id));
  return json_reply(report);
}

Result<shell::Reply> folder_sync_migrate_rollback_command(Call& c) {
  QM_TRY(std::string project_id, c.value<std::string>("projectId"));
  QM_TRY_VOID(folder_sync::folder_sync_migrate_rollback(c.app(), project_id));
  return null_reply();
}

Result<shell::Reply> folder_sync_migrations_pending_command(Call& c) {
  QM_TRY(auto markers, folder_sync::folder_sync_migrations_pending(c.app()));
  return json_reply(markers);
}

Result<shell::Reply> disk_free_bytes_command(Call& c) {
  QM_TRY(std::string path, c.value<std::string>("path"));
  QM_TRY(std::uint64_t bytes, folder_sync::disk_free_bytes(path));
  return json_reply(bytes);
}

Result<shell::Reply> allow_media_file_command(Call& c) {
  QM_TRY(std::string path, c.value<std::string>("path"));
  // May be null when no scope is registered; that is tested in the callback, so it becomes an
  // error only once folder_sync asks to allow a file.
  std::shared_ptr<asset_protocol::AssetScope> scope = c.app().states().shared<asset_protocol::AssetScope>();
  // The callback captures scope by reference and is therefore valid only while this handler runs.
  QM_TRY_VOID(folder_sync::allow_media_file(c.app(), path, [&scope](const std::filesystem::path& file) -> Status {
    if (!scope) return fail("the web view has no asset scope");
    return scope->allow_file(file);
  }));
  return null_reply();
}

}  // namespace qm::lib
