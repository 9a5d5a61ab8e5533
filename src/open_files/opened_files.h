// Files named on the command line: kept in `OpenedFiles` until the page collects them with
// "take_opened_files"; those of a second launch also reach the page at once as the event
// "deep-link://new-url". Every file handed to the page is granted to its file scope for this run.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {
class App;
}

namespace qm::open_files {

inline constexpr std::string_view kLogTarget = "quill_moor_lib::open_files";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// The managed state. Created at start with the files of this process's command line.
class OpenedFiles {
 public:
  OpenedFiles() = default;
  explicit OpenedFiles(std::vector<std::string> files) : files_(std::move(files)) {}

  // Marks the list as collected and hands it over; empty from the second time on.
  std::vector<std::string> take();
  // Appends the files not in the list yet, while the page has not collected it.
  void queue(const std::vector<std::string>& files);

  std::vector<std::string> files() const;
  bool taken() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> files_;  // file URLs, in arrival order
  bool taken_ = false;
};

// The existing regular files among the arguments after the first `skip`, as file URLs of their
// resolved paths, in argument order (repeats kept). Options ("-...") are skipped; a relative path is
// taken from `cwd`, else from this process's current folder.
std::vector<std::string> opened_files_from_args(const std::vector<std::string>& args, size_t skip,
                                                const std::optional<std::filesystem::path>& cwd);

// A second launch handed over its arguments and working folder (main thread).
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The body of "take_opened_files": the queued files, granted to the page for this run.
std::vector<std::string> take_opened_files(shell::App& app, OpenedFiles& state);

}  // namespace qm::open_files
