// File operations whose target is judged by the page's file-system scope where it really is: the
// target's real place is found and judged before it is opened (through its folder's descriptor),
// the opened descriptor's real path is judged again, and the work is done through that descriptor, so that no link swapped in between a check and a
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
#include "core/unique_fd.h"

namespace qm::plugins::fs {

// Is this real path (no links left in it) open to the page?
using Judge = std::function<bool(const std::filesystem::path& real_path)>;

// An open descriptor, closed with the object.
using Fd = qm::UniqueFd;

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

// Opens `path` (absolute) as the mode says, judging first where it really leads: the folder of its
// last step is opened without access (links followed, its real path read) and links at the last
// step are resolved one at a time, so a refused path ("forbidden path: <path>") is never opened,
// created or truncated (a pipe's reader or a watcher sees nothing). The judged file is then opened
// beneath its judged folder without following a link, judged again by its descriptor, and only
// then truncated.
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
