// The interpreters the user added by hand, kept in "python.json" in the configuration folder, the
// test other features make before they run an interpreter the page named, and the three commands.
//
//   "python_scan"   (task) -> python_scan(app)                    PythonReport
//   "python_add"    (task) -> python_add(app, dialogs, title)     Interpreter with added true, or null
//   "python_remove" (task) -> python_remove(app, path)            null
//
// Each operation also comes in a form that takes the file's path (none: no configuration folder),
// so it can be used without the application handle.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "local_ai/import/file_dialogs.h"
#include "python_env/discovery.h"
#include "python_env/probe.h"
#include "python_env/records.h"
#include "shell/app.h"

namespace qm::python_env {

using FileDialogs = local_ai::model_import::FileDialogs;

inline constexpr const char* kInterpretersFileName = "python.json";

// The configuration folder joined with "python.json"; none when the folder cannot be resolved.
std::optional<fs::path> interpreters_path(shell::App& app);

// The added list in the order the user added the entries; empty on any failure (no folder, no file,
// not JSON, no "added" array).
std::vector<std::string> load_added_interpreters(const std::optional<fs::path>& file);
std::vector<std::string> load_added_interpreters(shell::App& app);

// Rewrites the whole file with one plain write, pretty-printed, no trailing line break. Fails with
// "no config folder", "path contains invalid UTF-8 characters" or the system's error text.
Status save_added_interpreters(const std::optional<fs::path>& file, const std::vector<std::string>& list);
Status save_added_interpreters(shell::App& app, const std::vector<std::string>& list);

// True when `path` is component-equal to an added entry or to an interpreter discovery finds. Nothing
// is resolved: the same program named in another form is refused.
bool is_known_interpreter(const std::optional<fs::path>& file, const std::string& path,
                          const SearchEnv& env = SearchEnv::from_environment());
bool is_known_interpreter(shell::App& app, const std::string& path);

// Probes every added and found interpreter (blocking: runs on a worker thread).
PythonReport python_scan(const std::optional<fs::path>& file, const SearchEnv& env = SearchEnv::from_environment(),
                         std::chrono::milliseconds limit = kProbeTimeLimit);
PythonReport python_scan(shell::App& app);

// Lets the user pick a folder, finds its interpreter, probes it and remembers it (blocking). None
// when the user cancelled. Fails with "no-python", the probe's text, the save's text or the dialog's.
Result<std::optional<Interpreter>> python_add(FileDialogs& dialogs, const std::optional<fs::path>& file,
                                              const std::string& title,
                                              std::chrono::milliseconds limit = kProbeTimeLimit);
Result<std::optional<Interpreter>> python_add(shell::App& app, FileDialogs& dialogs, const std::string& title);

// Forgets every entry whose text equals `path` exactly; the file is rewritten even when none did.
Status python_remove(const std::optional<fs::path>& file, const std::string& path);
Status python_remove(shell::App& app, const std::string& path);

}  // namespace qm::python_env
