// Writing the files a job hands to its child.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace qm::job_process {

// Creates the file, failing when it already exists (the existing file stays untouched), writes all
// bytes and closes it. The failure is the system's error text.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qm::job_process
