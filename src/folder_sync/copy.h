// The first stage of a Folder Sync move: every requested file copied from the old folder into the
// new one and verified by its SHA-256, each step recorded in the journal before and after it is
// taken; and the undo, which removes only what the move itself wrote.
//
// Every path beneath the two folders is resolved without following a link (core/safe_fs.h): a link
// inside the old folder is moved as a link (recreated with the same target; its "content" is the
// target text), a folder reached through a link is never walked into, and a link in the way inside
// the new folder stops the move rather than be written through. Each file is opened first and then
// judged by its descriptor.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/safe_fs.h"
#include "folder_sync/records.h"

namespace qm::folder_sync {
class Journal;
}

namespace qm::folder_sync {

// Copies and hashes read this much at a time.
inline constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// Takes each progress record; a record it cannot deliver is dropped (false) and the copy goes on.
using ProgressSink = std::function<bool(const Progress&)>;

struct Digest {
  std::uint64_t bytes = 0;
  std::string hex;  // SHA-256, 64 lower-case hexadecimal digits
  bool operator==(const Digest&) const = default;
};

// The file's content digest; the system's error text when it cannot be opened or read.
Result<Digest> hash_file(const std::filesystem::path& path);
// The digest of the entry `name` in `folder`, never following a link: a regular file's content, or
// a link's target text. Fails for anything else.
Result<Digest> hash_entry_at(int folder, const std::string& name);
// The last-write time of a file's metadata; none before 1970.
std::optional<FileTime> modified_time(const struct stat& st);
// "<folder>/.<name>.quillmoor-migrate": where a copy is written before it replaces the destination.
std::filesystem::path temp_copy_path(const std::filesystem::path& dst);
// "<stem> (2)<ext>" ... "<stem> (999)<ext>", the first not taken in `folder` (a link counts as taken,
// even one that leads nowhere); then "<stem>-<ms since 1970><ext>".
std::string free_copy_name(const std::filesystem::path& folder, const std::string& name);
std::string free_copy_name_at(int folder, const std::string& name);

// Copies through the temporary sibling (flushed, the source's last-write time kept), puts it in
// place and reads it back; fails when the source changed meanwhile or the copy does not match. A
// source that is a link is recreated as a link with the same target.
Result<Digest> copy_and_verify(const std::filesystem::path& src, const std::filesystem::path& dst);

// Copies made durable together: each copy's data is handed to the disk as soon as it is written,
// and `flush` makes the batch durable with one flush per file system the batch wrote to, and only
// then syncs the journal, so a step saying "copied" is never durable before the copy it names. The
// cost of a flush is paid once per batch rather than once per file.
class SyncBatch {
 public:
  // `folder` (a descriptor of the new folder) names a file system that is always flushed, so a batch
  // of links alone is flushed too.
  explicit SyncBatch(int folder);
  // A placed copy (an invalid descriptor for a link).
  void add(UniqueFd file);
  bool empty() const { return files_ == 0; }
  // Flushes the copies, then the journal's steps so far.
  Status flush(Journal& journal);
  // Flushes the copies alone (the journal's next sync then may take steps that name them).
  Status flush_files();

 private:
  std::vector<std::pair<dev_t, UniqueFd>> file_systems_;  // one file per file system written to
  std::size_t files_ = 0;
};

// The copy of one entry of `src_folder` to `dst_name` in `dst_folder` (descriptors). Without
// `unflushed` the copy is flushed to the disk before this returns; with it, its writing back is
// only started and the placed file is handed over for a `SyncBatch`.
Result<Digest> copy_entry_at(int src_folder, const std::string& src_name, int dst_folder, const std::string& dst_name,
                             UniqueFd* unflushed = nullptr);

// Both absolute, the new one an existing folder, and not the same folder.
Status check_move_folders(const std::string& from, const std::string& to);

// Opens (creating what is missing) the folder that will hold `rel` beneath the new folder `to`,
// noting the folders it creates in the journal first.
Result<ParentFolder> make_parent_folders(Journal& journal, int to, const std::filesystem::path& rel);

// Handles every item of the journal, appending each step to it: the items are planned in order (conflicts,
// folders, destination names noted and synced in the journal), copied by a few workers at a time, and
// taken back in order (progress, "copied" steps written at once and synced only after their copies
// are flushed; the last ones with the caller's next phase). When a step fails, the
// copies under way end before this returns, so the journal in memory names everything written.
Result<CopyReport> copy_items(Journal& journal, int from, int to, const ProgressSink& progress);

// Judges the two folders of a move by where the opened folders really are (their real paths), after
// they were opened and before anything is read or written in them.
using FolderJudge = std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The whole copy step: refused while the project has a journal; undone at once when it fails.
Result<CopyReport> migrate_copy(const std::filesystem::path& journal_dir, const CopyRequest& request,
                                const ProgressSink& progress, const FolderJudge& judge = {});

// Removes the temporary copies, the files the move created (pending ones, and copied ones whose
// content is still what was copied) and the folders it created that are empty; then the journal.
// `to_folder` is the new folder when it is already open (otherwise it is opened by its name).
Status undo_move(const std::filesystem::path& journal_dir, const Marker& marker, int to_folder = -1);
// The undo of the project's journal; nothing to do without one.
Status rollback_move(const std::filesystem::path& journal_dir, std::string_view project_id,
                     const FolderJudge& judge = {});

// Opens the two folders of a journal (either may be gone: an invalid descriptor) and runs the judge
// on those that opened.
struct MoveFolders {
  UniqueFd from;
  UniqueFd to;
};
Result<MoveFolders> open_move_folders(const Marker& marker, const FolderJudge& judge);

}  // namespace qm::folder_sync
