// Atomic file writes: the bytes go to a temporary file of this writer's own beside the target, are
// flushed to disk, and the temporary replaces the target in one rename. A failure removes the
// temporary and leaves the target as it was.
//
// The temporary is created with O_CREAT|O_EXCL|O_NOFOLLOW relative to a descriptor of the target's
// folder (opened O_DIRECTORY|O_NOFOLLOW), under a name no other writer uses
// (".<name>.quillmoor-tmp-<pid>-<random>"), and renamed within that folder: two writers of one file
// never share a temporary (the file ends as one writer's whole content), and a link planted at a
// temporary's name is never written through. Temporaries a killed writer left behind are removed by
// `remove_stale_temporaries`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm {

struct AtomicWriteOptions {
  // Permissions of the new file; created with them, so the bytes are never readable by others.
  mode_t mode = 0644;
  // Create missing parent folders.
  bool create_parents = true;
};

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// The same for `rel` beneath `folder`, for files a page may name: the folder is reached as named
// (created with `create_parents`), and below it no link is followed, on the way, at the target or
// at the temporary (safe_fs.h); missing folders below it are made with `create_parents`. The
// messages name `rel`, not the whole path.
Status write_file_atomic_beneath(const std::filesystem::path& folder, const std::filesystem::path& rel,
                                 std::string_view bytes, const AtomicWriteOptions& options = {});

// The whole regular file `rel` beneath `folder`, no link followed; none when it does not exist.
// The messages name `rel`.
Result<std::optional<std::string>> read_file_beneath(const std::filesystem::path& folder,
                                                     const std::filesystem::path& rel);

// Whether a file name is a temporary of `write_file_atomic`.
bool is_atomic_temporary(std::string_view name);

// Removes the temporaries of `write_file_atomic` found in `folder` and its sub-folders (links never
// followed) whose writer is no longer running or which are older than a day; only files named as
// this program names its temporaries are touched. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

// Writes every byte to `fd`, resuming after interrupted and partial writes; the message is the
// system's error text.
Status write_fully(int fd, std::string_view bytes);
// Whether `name` is a plain file name (no folder, not "." or "..", no NUL).
bool is_plain_file_name(std::string_view name);

// Reads `fd` to its end, resuming after interrupted reads; the message is the system's error text.
Result<std::string> read_fully(int fd);

// The whole file as bytes; the message names the path on failure.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace qm
