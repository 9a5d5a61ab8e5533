// Atomic file writes: the bytes go to a temporary sibling, are flushed to disk, and the sibling
// replaces the target in one rename. A failure removes the sibling and leaves the target as it was.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm {

struct AtomicWriteOptions {
  // Appended to the target's file name to name the temporary sibling ("python.json" + ".tmp").
  std::string temp_suffix = ".tmp";
  // Permissions of the new file; created with them, so the bytes are never readable by others.
  mode_t mode = 0644;
  // Create missing parent folders.
  bool create_parents = true;
};

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// Writes every byte to `fd`, resuming after interrupted and partial writes; the message is the
// system's error text.
Status write_fully(int fd, std::string_view bytes);

// The whole file as bytes; the message names the path on failure.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace qm
