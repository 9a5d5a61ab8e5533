// The first stage of a Folder Sync move: every requested file copied from the old folder into the
// new one and verified by its SHA-256, each step recorded in the journal before and after it is
// taken; and the undo, which removes only what the move itself wrote.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "folder_sync/records.h"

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
// The last-write time of a file's metadata; none before 1970.
std::optional<FileTime> modified_time(const struct stat& st);
// "<folder>/.<name>.quillmoor-migrate": where a copy is written before it replaces the destination.
std::filesystem::path temp_copy_path(const std::filesystem::path& dst);
// "<stem> (2)<ext>" ... "<stem> (999)<ext>", the first not taken in `folder` (a link counts as taken,
// even one that leads nowhere); then "<stem>-<ms since 1970><ext>".
std::string free_copy_name(const std::filesystem::path& folder, const std::string& name);

// Copies through the temporary sibling (flushed, the source's last-write time kept), puts it in
// place and reads it back; fails when the source changed meanwhile or the copy does not match.
Result<Digest> copy_and_verify(const std::filesystem::path& src, const std::filesystem::path& dst);

// Both absolute, the new one an existing folder, and not the same folder.
Status check_move_folders(const std::string& from, const std::string& to);

// Creates the missing parent folders of `rel` under `to`, noting them in the journal first.
Status make_parent_folders(const std::filesystem::path& journal_dir, const std::filesystem::path& to,
                           const std::filesystem::path& rel, Marker& marker);

// Handles every item of the journal in order, rewriting the journal as it goes.
Result<CopyReport> copy_items(const std::filesystem::path& journal_dir, Marker& marker, const ProgressSink& progress);

// The whole copy step: refused while the project has a journal; undone at once when it fails.
Result<CopyReport> migrate_copy(const std::filesystem::path& journal_dir, const CopyRequest& request,
                                const ProgressSink& progress);

// Removes the temporary copies, the files the move created (pending ones, and copied ones whose
// content is still what was copied) and the folders it created that are empty; then the journal.
Status undo_move(const std::filesystem::path& journal_dir, const Marker& marker);
// The undo of the project's journal; nothing to do without one.
Status rollback_move(const std::filesystem::path& journal_dir, std::string_view project_id);

}  // namespace qm::folder_sync
