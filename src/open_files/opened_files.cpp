/*
 * Turns command-line arguments into file URLs and hands them to the page, each batch granted to
 * the file scope first. Arguments of a second launch pass through opened_files_from_args(), then
 * into the OpenedFiles queue and out as an event; take_opened_files() empties that queue when the
 * page asks. One mutex guards both the list and the collected flag, so a queue() racing a take()
 * either lands in the list handed over or is dropped.
 */
#include "open_files/opened_files.h"

#include <algorithm>

#include "deep_link/deep_link.h"
#include "file_scope/files.h"
#include "file_scope/grants.h"
#include "file_scope/keys.h"
#include "records/value.h"
#include "shell/app.h"
#include "tray/windows.h"

namespace qm::open_files {

namespace fs = std::filesystem;

std::vector<std::string> OpenedFiles::take() {
  std::lock_guard lock(mutex_);
  taken_ = true;
  return std::exchange(files_, {});
}

void OpenedFiles::queue(const std::vector<std::string>& files) {
  std::lock_guard lock(mutex_);
  if (taken_) return;
  for (const auto& f : files)
    if (std::find(files_.begin(), files_.end(), f) == files_.end()) files_.push_back(f);
}

std::vector<std::string> OpenedFiles::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

bool OpenedFiles::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::vector<std::string> opened_files_from_args(const std::vector<std::string>& args, size_t skip,
                                                const std::optional<fs::path>& cwd) {
  std::vector<std::string> urls;
  for (size_t i = skip; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An embedded NUL would end the path early in the system call, so another file than the one
    // named would be checked.
    if (arg.starts_with('-') || arg.empty() || arg.find('\0') != std::string::npos) continue;
    fs::path path(arg);
    if (path.is_relative()) {
      if (cwd) {
        path = *cwd / path;
      } else {
        std::error_code ec;
        fs::path here = fs::current_path(ec);
        if (!ec) path = here / path;
      }
    }
    // Relative to nothing known: it cannot say which file it means.
    if (!path.is_absolute()) continue;
    std::error_code ec;
    // Follows symbolic links; through ec, missing or unreadable entries are passed over without an
    // exception.
    if (!fs::is_regular_file(path, ec)) continue;
    // The file as the system finds it, so that the page and the grant name the same file.
    auto resolved = file_scope::canonical_path(path);
    if (!resolved) continue;
    if (auto url = file_scope::file_url(*resolved)) urls.push_back(std::move(*url));
  }
  return urls;
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  if (auto* links = deep_link::find_plugin(app)) links->handle_arguments(app, args);
  tray::show_main_window(app);
  const std::vector<std::string> files =
      opened_files_from_args(args, 1, cwd.empty() ? std::nullopt : std::optional<fs::path>(cwd));
  if (files.empty()) return;
  // Granted before the page hears of them, so it can open a URL as soon as the event arrives.
  file_scope::grant_scope_paths(app, files);
  // Until the page has collected the list, a file goes out both ways; afterwards queue() ignores
  // it and the event alone carries it.
  if (auto* state = app.state<OpenedFiles>()) state->queue(files);
  rec::Value payload = rec::Value::array();
  for (const auto& f : files) payload.push_back(f);
  app.emit(kNewUrlEvent, rec::dump(payload));
}

std::vector<std::string> take_opened_files(shell::App& app, OpenedFiles& state) {
  std::vector<std::string> files = state.take();
  file_scope::grant_scope_paths(app, files);
  return files;
}

}  // namespace qm::open_files
