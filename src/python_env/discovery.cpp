/*
 * Builds the list of Python interpreters worth probing: it generates candidate paths from the
 * environment values, then filters them. find_interpreters gathers candidates from all places
 * first, and one pass at the end drops those that are not files and those whose identity was
 * already kept. The first of several equal paths wins, so the search order decides which spelling
 * is reported. Filesystem errors go into error_code values, so an unreadable place gives fewer
 * candidates instead of an exception.
 */
#include "python_env/discovery.h"

#include <stdlib.h>

#include <algorithm>
#include <system_error>

#include "job_process/utf8.h"

namespace qm::python_env {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  // The check follows symbolic links: a "python3" link to "python3.11" counts, a dangling link
  // does not. The executable bit is not looked at.
  return fs::is_regular_file(path, ec);
}

// "python3.<digits>" exactly: the versioned names a distribution installs beside "python3".
bool is_versioned_python(const std::string& name) {
  static constexpr std::string_view kStem = "python3.";
  // The <= demands at least one character after the stem, so "python3." is refused;
  // "python3.11-config" gets past this line and fails the digit check.
  if (name.size() <= kStem.size() || name.compare(0, kStem.size(), kStem) != 0) return false;
  return std::all_of(name.begin() + kStem.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool same_identity(const fs::path& a, const fs::path& b) { return same_components(a.string(), b.string()); }

}  // namespace

SearchEnv SearchEnv::from_environment() {
  SearchEnv env;
  env.path = env_value("PATH");
  env.home = env_value("HOME");
  env.xdg_data_home = env_value("XDG_DATA_HOME");
  return env;
}

std::vector<fs::path> search_folders(const SearchEnv& env) {
  std::vector<fs::path> folders;
  if (env.path) {
    const std::string& text = *env.path;
    size_t start = 0;
    // With <= the last folder is handled like the others: start ends up at size + 1 and stops the
    // loop. "/a::/b" gives "/a" and "/b"; the empty element between the colons is skipped, not
    // taken as the current folder.
    while (start <= text.size()) {
      size_t end = text.find(':', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) folders.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  folders.insert(folders.end(), env.system_bins.begin(), env.system_bins.end());
  return folders;
}

std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> parts;
  // The leading "/" becomes a component of its own so that "/usr" and "usr" stay different.
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".") parts.push_back(std::move(name));
    start = end + 1;
  }
  return parts;
}

bool same_components(const std::string& a, const std::string& b) { return path_components(a) == path_components(b); }

std::vector<fs::path> list_folder_desc(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  // Stepping with increment(ec) instead of ++ keeps a read error midway from throwing; the entries
  // gathered so far are still returned.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // The system lists entries in no fixed order, so sorting makes discovery repeatable. Byte order
  // is not version order: "python3.9" comes before "python3.11" because '9' is above '1'.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return path_components(a.string()) > path_components(b.string());
  });
  return entries;
}

std::optional<fs::path> interpreter_in(const fs::path& folder) {
  // The three bases let a caller pass a bin folder, an environment's root or a project folder
  // holding ".venv"; the folder itself wins over an environment inside it.
  for (const fs::path& base : {folder, folder / ".venv", folder / "venv"}) {
    for (const char* name : {"python3", "bin/python3"}) {
      fs::path candidate = base / name;
      if (is_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

fs::path interpreter_identity(const fs::path& interpreter) {
  fs::path parent = interpreter.parent_path();
  fs::path grandparent = parent.parent_path();
  // A virtual environment's python3 is usually a link to the base interpreter, so resolving it
  // would merge the environment with its base. "/p/.venv/bin/python3" is therefore identified by
  // "/p/.venv". The parent test excludes "/python3", where both parents are "/".
  if (!grandparent.empty() && parent != grandparent && is_file(grandparent / "pyvenv.cfg"))
    return grandparent;
  std::error_code ec;
  fs::path canonical = fs::canonical(interpreter, ec);
  return ec ? interpreter : canonical;
}

std::vector<fs::path> find_interpreters(const SearchEnv& env) {
  std::vector<fs::path> candidates;
  fs::path home = env.home ? fs::path(*env.home) : fs::path();

  // 1. The program search path and the system's program folders.
  for (const fs::path& dir : search_folders(env)) {
    candidates.push_back(dir / "python3");
    for (const fs::path& entry : list_folder_desc(dir))
      if (is_versioned_python(entry.filename().string())) candidates.push_back(entry);
  }

  // 2. to 4. Managers that keep one folder per interpreter or environment.
  fs::path data_home = env.xdg_data_home && !env.xdg_data_home->empty() ? fs::path(*env.xdg_data_home)
                                                                          : home / ".local/share";
  // Entries are not filtered here; a stray file in one of these folders yields a path that fails
  // is_file in the last pass.
  for (const fs::path& root : {data_home / "uv/python", home / ".pyenv/versions", home / ".virtualenvs"})
    for (const fs::path& entry : list_folder_desc(root)) candidates.push_back(entry / "bin/python3");

  // 5. Conda-style roots and their environments.
  std::vector<fs::path> roots;
  for (const char* name : {"miniforge3", "miniconda3", "anaconda3", "mambaforge", "micromamba", ".conda"})
    roots.push_back(home / name);
  for (const fs::path& parent : env.system_conda_parents)
    for (const char* name : {"miniforge3", "miniconda3", "anaconda3"}) roots.push_back(parent / name);
  for (const fs::path& root : roots) {
    if (auto found = interpreter_in(root)) candidates.push_back(*found);
    for (const fs::path& entry : list_folder_desc(root / "envs"))
      if (auto found = interpreter_in(entry)) candidates.push_back(*found);
  }

  std::vector<fs::path> kept;
  std::vector<fs::path> identities;
  // If "/usr/bin/python3" links to "/usr/bin/python3.11", both resolve to the same identity and
  // only "python3" is kept, because it was pushed first.
  for (const fs::path& candidate : candidates) {
    if (!is_file(candidate)) continue;
    fs::path identity = interpreter_identity(candidate);
    bool seen = std::any_of(identities.begin(), identities.end(),
                            [&](const fs::path& other) { return same_identity(other, identity); });
    if (seen) continue;
    identities.push_back(identity);
    // The candidate is kept, not its identity: for a virtual environment the identity is a folder,
    // which cannot be run.
    kept.push_back(candidate);
  }
  return kept;
}

// The text cannot always be turned back into the path, since replaced bytes are lost; use the path
// itself for running or opening.
std::string path_text(const fs::path& path) { return job_process::decode_lossy(path.native()); }

}  // namespace qm::python_env
