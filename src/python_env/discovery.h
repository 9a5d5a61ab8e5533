// Finding the Python interpreters installed on this machine, and the rule by which two paths name
// the same interpreter.
//
// Places looked at, in order (a place that is missing or unreadable only removes candidates):
//  1. every folder of PATH, then /usr/local/bin and /usr/bin: "python3", then every "python3.<n>"
//     entry of the folder, names descending;
//  2. uv's managed interpreters: $XDG_DATA_HOME/uv/python (default ~/.local/share/uv/python), each
//     entry's "bin/python3";
//  3. pyenv: ~/.pyenv/versions, each entry's "bin/python3";
//  4. virtualenvwrapper: ~/.virtualenvs, each entry's "bin/python3";
//  5. conda-style roots: ~/miniforge3, ~/miniconda3, ~/anaconda3, ~/mambaforge, ~/micromamba,
//     ~/.conda, then /opt/miniforge3, /opt/miniconda3, /opt/anaconda3: the root's interpreter
//     (interpreter_in), then that of every entry of its "envs" folder, names descending.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::python_env {

namespace fs = std::filesystem;

// The environment values discovery depends on; tests fill them in by hand.
struct SearchEnv {
  std::optional<std::string> path;           // PATH
  std::optional<std::string> home;           // HOME; unset: the home places are relative
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
  std::vector<fs::path> system_bins = {"/usr/local/bin", "/usr/bin"};
  std::vector<fs::path> system_conda_parents = {"/opt"};

  static SearchEnv from_environment();
};

// The folders of PATH in order, then the system's program folders.
std::vector<fs::path> search_folders(const SearchEnv& env);

// A path split into components: "/" for an absolute path, then the names; repeated separators, a
// trailing separator and "." are dropped, ".." is kept, nothing is resolved, letter case matters.
std::vector<std::string> path_components(const std::string& path);
bool same_components(const std::string& a, const std::string& b);

// The folder's entries as full paths, names in descending byte order; unreadable: empty.
std::vector<fs::path> list_folder_desc(const fs::path& folder);

// The first existing file among folder/"python3", folder/"bin/python3", then the same in the
// folder's ".venv" and "venv".
std::optional<fs::path> interpreter_in(const fs::path& folder);

// What stands for the interpreter when de-duplicating: the virtual environment's root when the
// executable's grandparent holds "pyvenv.cfg", otherwise the canonical path (the path itself when
// that fails).
fs::path interpreter_identity(const fs::path& interpreter);

// Existing interpreter executables in discovery order, no two with the same identity.
std::vector<fs::path> find_interpreters(const SearchEnv& env = SearchEnv::from_environment());

// A path as text; sequences that are not valid UTF-8 become U+FFFD.
std::string path_text(const fs::path& path);

}  // namespace qm::python_env
