// Writing the files a job hands to its child, and reading the log a child wrote.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::job_process {

// Creates the file, failing when it already exists (the existing file stays untouched), writes all
// bytes and closes it. The failure is the system's error text.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

// A child's log as text to search and quote, at most about twice `keep` bytes however much the child
// wrote: a log up to 2 * `keep` whole; a longer one as its first `keep` bytes up to their last line
// end, then its last `keep` bytes from their first line start (so no line and no character is cut).
// Empty when the file cannot be read.
std::string read_log_ends(const std::filesystem::path& path, std::size_t keep = 1024 * 1024);

}  // namespace qm::job_process
