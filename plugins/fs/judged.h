// File operations whose target is judged by the page's file-system scope where it really is: the
// file is opened first (links resolved by the system), the opened descriptor's real path is judged,
// and the work is done through that descriptor, so that no link swapped in between a check and a
// use can move the work elsewhere. Entries that are created, renamed or removed are judged through
// their folder's descriptor, and a folder removal walks the tree without following links.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace qm::plugins::fs {

// Is this real path (no links left in it) open to the page?
using Judge = std::function<bool(const std::filesystem::path& real_path)>;

// An open descriptor, closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The real path of an open descriptor, as the system reports it.
Result<std::filesystem::path> real_path_of(int fd);

struct OpenMode {
  bool read = true;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool create_new = false;
  mode_t mode = 0644;
};

// Opens `path` (absolute) as the mode says and judges the opened file; refused files are closed
// untouched ("forbidden path: <path>"). A file that does not exist yet is created only after its
// folder's real location has been judged, without following a link in its last step; truncation
// happens after the judgement.
Result<Fd> open_judged(const std::filesystem::path& path, const OpenMode& mode, const Judge& judge);

// A folder's descriptor (links followed) for an entry's parent, with the entry's name, after
// judging the entry's real location (the folder's real path and the name). The name is never
// "." or "..".
struct Entry {
  Fd dir;
  std::string name;
  std::filesystem::path real;  // the folder's real path joined with the name
};
Result<Entry> entry_judged(const std::filesystem::path& path, const Judge& judge);

// stat of the judged file (links followed); none when it does not exist and its would-be place is
// open to the page.
Result<std::optional<struct stat>> stat_judged(const std::filesystem::path& path, const Judge& judge);

struct DirEntry {
  std::string name;
  bool is_directory = false;
  bool is_file = false;
  bool is_symlink = false;
};
Result<std::vector<DirEntry>> read_dir_judged(const std::filesystem::path& path, const Judge& judge);

Status mkdir_judged(const std::filesystem::path& path, bool recursive, mode_t mode, const Judge& judge);
// A file, a link (the link itself), an empty folder, or with `recursive` a folder and everything in
// it; every entry judged before it goes, links never followed.
Status remove_judged(const std::filesystem::path& path, bool recursive, const Judge& judge);
Status rename_judged(const std::filesystem::path& from, const std::filesystem::path& to, const Judge& judge);

// Reads the whole file, refusing one longer than `limit` bytes.
Result<std::string> read_all(int fd, uint64_t limit);

}  // namespace qm::plugins::fs
