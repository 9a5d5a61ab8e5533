// The Python texts written into every job folder: the shared job module, the shared cut-out module
// and the runner scripts. Their sources are the .py files in scripts/, carried as text by a source
// file generated when the program is built.
#pragma once

#include <string_view>

namespace qm::python_job {

inline constexpr std::string_view kJobModuleFile = "quillmoor_job.py";
inline constexpr std::string_view kCutoutModuleFile = "quillmoor_cutout.py";

extern const std::string_view kJobModuleScript;
extern const std::string_view kCutoutModuleScript;

// The runner script of a script file name of the runner table; empty for a name no script has.
std::string_view runner_script(std::string_view script_file);

}  // namespace qm::python_job
