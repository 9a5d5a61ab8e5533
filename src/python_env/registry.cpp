/*
 * Keeps the user's added interpreters in a JSON file and carries out the scan, add and remove
 * requests over it. The work is done by functions that take the file path; the shell::App
 * overloads find that path with interpreters_path and forward. Adding and removing load the list,
 * change it and save it under list_lock, while scans and is_known_interpreter read without the
 * lock. An empty optional path loads as an empty list but makes saving fail.
 */
#include "python_env/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/atomic_file.h"
#include "job_process/utf8.h"

namespace qm::python_env {

namespace {

// python_add and python_remove each read the whole list, change it and write it back; one lock
// keeps two overlapping changes from losing one of them.
std::mutex& list_lock() {
  static std::mutex lock;
  return lock;
}

std::string os_message(int error) { return std::generic_category().message(error); }

// Decoding alters only invalid sequences, so unchanged text was valid.
bool valid_utf8(const std::string& text) { return job_process::decode_lossy(text) == text; }

}  // namespace

std::optional<fs::path> interpreters_path(shell::App& app) {
  auto dir = app.path().app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / kInterpretersFileName;
}

// A missing, unreadable or unparsable file counts as an empty list, so the first run needs no
// special case.
std::vector<std::string> load_added_interpreters(const std::optional<fs::path>& file) {
  if (!file) return {};
  auto bytes = read_file(*file);
  if (!bytes) return {};
  auto saved = rec::read_text<Saved>(*bytes);
  if (!saved) return {};
  return std::move(saved).value().added;
}

std::vector<std::string> load_added_interpreters(shell::App& app) { return load_added_interpreters(interpreters_path(app)); }

Status save_added_interpreters(const std::optional<fs::path>& file, const std::vector<std::string>& list) {
  if (!file) return fail("no config folder");
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return fail(ec.message());
  // Must come before the open below: O_TRUNC empties the file, so a list refused here leaves the
  // old content in place.
  if (!std::all_of(list.begin(), list.end(), valid_utf8)) return fail("path contains invalid UTF-8 characters");
  std::string text = rec::write_pretty(Saved{list});

  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_message(errno));
  Status written = write_fully(fd, text);
  // close can report a late write error; it is passed on only when the write succeeded, so the
  // first failure is the one returned.
  if (::close(fd) != 0 && written) return fail(os_message(errno));
  return written;
}

Status save_added_interpreters(shell::App& app, const std::vector<std::string>& list) {
  return save_added_interpreters(interpreters_path(app), list);
}

// Compares spelling by components and resolves no links, so another link to a known interpreter is
// not known. The saved list is tried first, which spares a search of the disk on a match.
bool is_known_interpreter(const std::optional<fs::path>& file, const std::string& path, const SearchEnv& env) {
  for (const std::string& entry : load_added_interpreters(file))
    if (same_components(entry, path)) return true;
  for (const fs::path& found : find_interpreters(env))
    if (same_components(found.string(), path)) return true;
  return false;
}

bool is_known_interpreter(shell::App& app, const std::string& path) {
  return is_known_interpreter(interpreters_path(app), path);
}

PythonReport python_scan(const std::optional<fs::path>& file, const SearchEnv& env, std::chrono::milliseconds limit) {
  return scan_interpreters(load_added_interpreters(file), env, limit);
}

PythonReport python_scan(shell::App& app) { return python_scan(interpreters_path(app)); }

Result<std::optional<Interpreter>> python_add(FileDialogs& dialogs, const std::optional<fs::path>& file,
                                              const std::string& title, std::chrono::milliseconds limit) {
  local_ai::model_import::PickOptions options;
  options.title = title;
  QM_TRY(std::optional<fs::path> folder, dialogs.pick_folder(options));
  // A cancelled dialog is a success without a record, not an error.
  if (!folder) return std::optional<Interpreter>();

  std::optional<fs::path> executable = interpreter_in(*folder);
  if (!executable) return fail("no-python");
  auto probed = probe_interpreter(*executable, limit);
  if (auto* error = std::get_if<ProbeError>(&probed)) return fail(error->text());
  Interpreter record = std::get<Interpreter>(std::move(probed));
  record.added = true;

  // Taken only after the dialog and the probe, which can last long, so they do not hold up other
  // changes. The list must be loaded after this line, or a change made meanwhile would be
  // overwritten.
  std::lock_guard hold(list_lock());
  std::vector<std::string> list = load_added_interpreters(file);
  // The exact bytes are stored rather than path_text, so the save refuses a path that is not valid
  // UTF-8 instead of recording an altered one.
  const std::string& raw = executable->native();
  bool listed = std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return same_components(entry, raw); });
  // The file stays untouched, but the caller still gets the fresh probe result.
  if (listed) return std::optional<Interpreter>(std::move(record));
  list.push_back(raw);
  QM_TRY_VOID(save_added_interpreters(file, list));
  return std::optional<Interpreter>(std::move(record));
}

Result<std::optional<Interpreter>> python_add(shell::App& app, FileDialogs& dialogs, const std::string& title) {
  return python_add(dialogs, interpreters_path(app), title);
}

Status python_remove(const std::optional<fs::path>& file, const std::string& path) {
  std::lock_guard hold(list_lock());
  std::vector<std::string> list = load_added_interpreters(file);
  // The path arrives as text from a report, so entries are decoded the same way before comparing.
  // The match is on exact text, unlike same_components; if nothing matches, the list is saved
  // unchanged.
  std::erase_if(list, [&](const std::string& entry) { return job_process::decode_lossy(entry) == path; });
  return save_added_interpreters(file, list);
}

Status python_remove(shell::App& app, const std::string& path) { return python_remove(interpreters_path(app), path); }

}  // namespace qm::python_env
