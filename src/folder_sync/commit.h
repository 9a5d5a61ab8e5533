// The second stage of a Folder Sync move, which removes the old copies that are unchanged since they
// were copied, and the listing of the files under a folder that the page plans a move with.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "folder_sync/records.h"

namespace qm::folder_sync {

// Removes the old copies the journal allows (phase "removing" is written first, so the move can no
// longer be undone), then the emptied `pruneDirs`, then the journal. A commit cut short can be run
// again; it goes over every item once more.
Result<CommitReport> commit_move(const std::filesystem::path& journal_dir, std::string_view project_id);

// Every regular file under the prefixes (relative to `root`), in byte order of their paths, each
// once; "empty path" or "unsafe path: <prefix>" for a prefix that does not stay under `root`.
Result<std::vector<ListedFile>> list_sync_files(const std::filesystem::path& root,
                                                const std::vector<std::string>& prefixes);
// Appends the files at and under `root`/`rel`; links are not followed, unreadable entries are passed
// over.
void walk_sync_files(const std::filesystem::path& root, const std::filesystem::path& rel,
                     std::vector<ListedFile>& list);

}  // namespace qm::folder_sync
