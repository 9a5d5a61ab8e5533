// File access beneath a folder that never follows a link out of it, and judging an opened file by
// its descriptor rather than by a name that can be swapped meanwhile.
//
// The rule every caller follows: open first, then judge what was opened (fstat, `real_path`), then
// act through that descriptor (read, write, or the *at calls relative to a folder's descriptor).
// A name is never checked and then opened again.
//
//   UniqueFd root = open_folder("/home/u/Sync");            // the folder the user named
//   UniqueFd file = open_beneath(root.get(), "a/b.png", O_RDONLY);
//   if (!file) ... errno: ELOOP when a link lies on the way, ENOENT, EACCES ...
//
// Where the kernel has openat2 (Linux 5.6), a path is resolved with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS; elsewhere one component at a time with O_NOFOLLOW.
// Both refuse a link at any component, the last one included, with ELOOP, and ".." or an absolute
// path with EXDEV. Every descriptor is close-on-exec.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/unique_fd.h"

namespace qm {

// Opens a folder the user named, as a descriptor (links in the named path are followed: the user
// named the folder, not its real place). Invalid with errno set on failure.
UniqueFd open_folder(const std::filesystem::path& folder);

// Opens `rel` beneath the folder `root` (a descriptor) with `flags` (O_CLOEXEC and O_NOFOLLOW are
// always added) and, with O_CREAT, `mode`. An empty `rel` opens the folder itself. Invalid with
// errno set on failure.
UniqueFd open_beneath(int root, const std::filesystem::path& rel, int flags, mode_t mode = 0);

// The folder that holds `rel`'s last component, opened beneath `root`, and that component's name:
// what the *at calls (fstatat with AT_SYMLINK_NOFOLLOW, unlinkat, renameat, readlinkat) act on.
struct ParentFolder {
  UniqueFd folder;
  std::string name;
};
// Invalid folder with errno set on failure; EINVAL when `rel` has no last component.
ParentFolder open_parent_beneath(int root, const std::filesystem::path& rel);

// Like `open_parent_beneath`, creating missing folders (mode 0777 less the umask). Before the first
// folder is created, `before_create` gets every missing prefix of `rel`'s parent ("a", "a/b"),
// shallowest first; creating nothing when it fails (its error is returned).
using BeforeCreate = std::function<Status(const std::vector<std::filesystem::path>& missing)>;
Result<ParentFolder> make_parent_beneath(int root, const std::filesystem::path& rel, const BeforeCreate& before_create);

// The entry's own metadata (a link is not followed); none with errno set when it cannot be read.
std::optional<struct stat> own_metadata_at(int folder, const std::string& name);

// The absolute path of what the descriptor refers to now, as the kernel knows it
// (/proc/self/fd/N); none when it cannot be read.
std::optional<std::filesystem::path> real_path(int fd);

// Whether this kernel resolves paths beneath a folder itself (openat2); probed once.
bool kernel_resolves_beneath();
// Tests: resolve one component at a time even where the kernel could do it.
void force_component_walk(bool on);

// The system's text for errno `err`, after `label` and ": ".
std::string errno_message(std::string_view label, int err);

}  // namespace qm
