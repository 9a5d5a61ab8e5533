// Small file helpers of the scope module: reads that tell a missing file from one that cannot be
// read, plain whole-file writes, and file URLs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::file_scope {

// The file's bytes; none when it does not exist; a failure with the system's text otherwise.
Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path);

// Rewrites a file whole in place with one write (owner-only when it is created).
Status write_in_place(const std::filesystem::path& path, std::string_view bytes);

// True when the text is valid UTF-8.
bool is_utf8(std::string_view text);

// "file://" and the absolute path, each byte outside the unreserved path characters %-encoded;
// none for a relative path.
std::optional<std::string> file_url(const std::filesystem::path& path);
// The local path of a "file:" URL with an empty or "localhost" host; none for anything else.
std::optional<std::filesystem::path> path_from_file_url(std::string_view url);

}  // namespace qm::file_scope
