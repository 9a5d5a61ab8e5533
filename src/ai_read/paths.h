// The path checks and the read behind "ai_read_file". Canonicalising and reading block; they run on
// the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::ai_read {

inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{2} * 1024 * 1024 * 1024;  // 2 GiB, inclusive
inline constexpr std::size_t kMaxPathChars = 1024;

inline constexpr std::string_view kNotLocal = "only a file on this computer can be read";
inline constexpr std::string_view kCouldNotRead = "could not read the file: ";

// The trimmed path, or why it is refused: empty, too long, a network form, not absolute.
Result<std::filesystem::path> check_ai_read_path(std::string_view path);

// True for text that names a network location: "\\?\UNC\" or "\\?\unc\", else two backslashes or
// two slashes at the start (leading white space ignored); other "\\?\" forms are not.
bool is_network_path(std::string_view text);

// True for the type of a file system served over the network (NFS, SMB/CIFS, AFS, Coda, Ceph, 9P,
// NCP): the way a share appears among local paths on this system.
bool is_network_file_system(std::uint64_t type);

// True when `path` lies on such a file system; false when that cannot be told.
bool is_on_network_share(const std::filesystem::path& path);

// The path with every link resolved; fails with "could not read the file: " and the system's text.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The text shown for a canonical path (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path& canonical);

// The bytes of `given` once it still resolves to `approved`: a regular file of at most 2 GiB.
Result<std::string> read_approved_file(const std::filesystem::path& given, const std::filesystem::path& approved);

}  // namespace qm::ai_read
