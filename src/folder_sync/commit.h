// The second stage of a Folder Sync move, which removes the old copies that are unchanged since they
// were copied, and the listing of the files under a folder that the page plans a move with.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "folder_sync/copy.h"
#include "folder_sync/records.h"

namespace qm::folder_sync {

// Removes the old copies the journal allows (phase "removing" is written first, so the move can no
// longer be undone), then the emptied `pruneDirs`, then the journal. A commit cut short can be run
// again; it goes over every item once more.
// Every old copy is reached beneath the old folder without following a link; `judge` sees where the
// two folders really are before anything is removed.
Result<CommitReport> commit_move(const std::filesystem::path& journal_dir, std::string_view project_id,
                                 const FolderJudge& judge = {});

// Every regular file and link under the prefixes (relative to `root`), in byte order of their
// paths, each once (a link is listed, never walked into, so a move takes it as a link); "empty path" or "unsafe path: <prefix>" for a prefix that does not stay under `root`.
// `judge`, when given, sees where the opened root really is before anything is listed.
using RootJudge = std::function<Status(const std::filesystem::path& real)>;
Result<std::vector<ListedFile>> list_sync_files(const std::filesystem::path& root,
                                                const std::vector<std::string>& prefixes, const RootJudge& judge = {});
// Appends the files at and under `root`/`rel`; links are not followed, unreadable entries are passed
// over.
void walk_sync_files(const std::filesystem::path& root, const std::filesystem::path& rel,
                     std::vector<ListedFile>& list);
void walk_sync_files_at(int root, const std::filesystem::path& rel, std::vector<ListedFile>& list);

}  // namespace qm::folder_sync
