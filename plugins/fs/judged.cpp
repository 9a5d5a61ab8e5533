/*
 * Runs the page's file operations through open descriptors, asking the caller's judge about the
 * real paths behind them. Each operation normalises its path, opens the folder or the target, and
 * reads back where that descriptor really is. Opening a file resolves links at the last step by
 * hand, so that the place is judged before the file is touched; removing and renaming stop at the
 * entry and act on a link itself. Removing or moving a folder also walks the tree below it.
 */
#include "plugins/fs/judged.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/safe_fs.h"

namespace qm::plugins::fs {

namespace stdfs = std::filesystem;

namespace {

// As many links in a row as the system itself follows.
constexpr int kMaxLinkHops = 40;

std::string system_text(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error failed(std::string_view what, const stdfs::path& path, int error) {
  return fail(std::string(what) + " " + path.string() + ": " + system_text(error));
}

Error forbidden(const stdfs::path& path) { return fail("forbidden path: " + path.string()); }

// The absolute path without "." and ".." steps and trailing separators.
Result<stdfs::path> normal(const stdfs::path& path) {
  // A NUL byte would end the path early in the system calls, so the path judged and the path
  // opened could differ.
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos)
    return fail("the path must be absolute: " + path.string());
  // Works on the text alone: "/a/./b/../c/" becomes "/a/c", and a ".." drops the step before it
  // even where that is a link.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return stdfs::path(text);
}

Result<Fd> open_dir_path(const stdfs::path& dir) {
  Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failed("cannot open", dir, errno);
  return fd;
}

// Takes the descriptor over, so a refusal closes it on return and only a judged one gets back to
// the caller.
Result<Fd> judge_fd(Fd fd, const stdfs::path& shown, const Judge& judge) {
  QM_TRY(auto real, real_path_of(fd.get()));
  if (!judge(real)) return forbidden(shown);
  return fd;
}

// Every entry below an open folder, judged (and removed unless `dry`), never through a link.
Status walk_tree(int dir_fd, const stdfs::path& real, const stdfs::path& shown, bool dry, const Judge& judge) {
  // A fresh open of "." has its own reading position, so the dry walk and the removing walk over
  // one `dir_fd` both start at the first entry.
  Fd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return failed("cannot read the folder", shown, errno);
  DIR* dir = ::fdopendir(listing.get());
  if (!dir) return failed("cannot read the folder", shown, errno);
  // The stream owns the descriptor from here, and closedir closes it; keeping it in `listing`
  // would close it twice.
  listing.release();
  // All names are collected first, as removing entries could disturb a listing still being read,
  // and the stream is closed before going deeper.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    // A link is judged by its own place, not its target, as the link is what goes or moves.
    if (!judge(real / name)) return forbidden(shown / name);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return failed("cannot read", shown / name, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      Fd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return failed("cannot open", shown / name, errno);
      QM_TRY(auto child_real, real_path_of(child.get()));
      // If the folder was moved between the look and the open, its real path is no longer `real /
      // name`, and the walk stops before its contents.
      if (child_real != real / name || !judge(child_real)) return forbidden(shown / name);
      // Contents go before their folder, since AT_REMOVEDIR takes only an empty one: /t/a/f, then
      // /t/a, while /t is left to the caller.
      QM_TRY_VOID(walk_tree(child.get(), child_real, shown / name, dry, judge));
      if (!dry && ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return failed("cannot remove", shown / name, errno);
    } else if (!dry && ::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return failed("cannot remove", shown / name, errno);
    }
  }
  return ok();
}

// The folder `name` inside `parent`, opened without following a link, with its real path.
Result<std::pair<Fd, stdfs::path>> open_subdir(const Entry& entry, const stdfs::path& shown, const Judge& judge) {
  Fd dir(::openat(entry.dir.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return failed("cannot open", shown, errno);
  QM_TRY(auto real, real_path_of(dir.get()));
  if (!judge(real)) return forbidden(shown);
  return std::make_pair(std::move(dir), real);
}

// Where `p` really leads, judged before anything there is opened: the folder of its last step (links
// followed by the system, opened without access) and the last step's name, a link there followed
// here, one at a time. `shown` names the path in messages.
Result<Entry> resolve_judged(const stdfs::path& p, const stdfs::path& shown, const Judge& judge) {
  // For /a/l, a link to ../b/f in a real folder /a, `at` becomes /a/../b/f; the next round opens
  // /a/../b, finds it is /b, and judges /b/f. A missing last step is judged the same way, ready to
  // be created.
  stdfs::path at = p;
  // Hops 0 to 40 allow 40 links and a last look at what they lead to; a circle of links ends in
  // ELOOP.
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const std::string name = at.filename().string();
    if (name.empty() || name == "." || name == "..") return failed("cannot open", shown, EISDIR);
    Fd dir(::open(at.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
      const int error = errno;
      // Without an open folder there is no real path, so the path as asked is judged; outside the
      // scope the answer is a refusal, whatever the system's reason was.
      if (!judge(p)) return forbidden(shown);
      return failed("cannot open", shown, error);
    }
    QM_TRY(auto dir_real, real_path_of(dir.get()));
    const auto own = own_metadata_at(dir.get(), name);
    if (own && S_ISLNK(own->st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
      // readlinkat does not report a target cut short, so a result that fills the whole buffer
      // counts as too long.
      if (n < 0 || static_cast<size_t>(n) >= target.size()) return failed("cannot open", shown, n < 0 ? errno : ENAMETOOLONG);
      target.resize(static_cast<size_t>(n));
      at = stdfs::path(target).is_absolute() ? stdfs::path(target) : dir_real / target;
      continue;
    }
    Entry entry{std::move(dir), name, dir_real / name};
    if (!judge(entry.real)) return forbidden(shown);
    return entry;
  }
  return failed("cannot open", shown, ELOOP);
}

}  // namespace

Result<stdfs::path> real_path_of(int fd) {
  auto real = real_path(fd);
  if (!real) return fail("cannot tell where an opened file is");
  return *real;
}

// Unlike resolve_judged, this leaves a link at the last step alone. The entry itself need not
// exist, which mkdir_judged and the target of a rename rely on; "/" has no last step and is
// refused.
Result<Entry> entry_judged(const stdfs::path& path, const Judge& judge) {
  QM_TRY(auto p, normal(path));
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("the path names no file: " + path.string());
  QM_TRY(auto dir, open_dir_path(p.parent_path()));
  QM_TRY(auto dir_real, real_path_of(dir.get()));
  Entry entry{std::move(dir), name, dir_real / name};
  if (!judge(entry.real)) return forbidden(path);
  return entry;
}

Result<Fd> open_judged(const stdfs::path& path, const OpenMode& mode, const Judge& judge) {
  QM_TRY(auto p, normal(path));
  int flags = mode.write ? (mode.read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (mode.append) flags |= O_APPEND;
  // Not blocking: opening a pipe must not hang; a link swapped in after the judgement is refused.
  flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  int error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    QM_TRY(auto entry, resolve_judged(p, path, judge));
    const auto own = own_metadata_at(entry.dir.get(), entry.name);
    if (own && mode.create_new) return failed("cannot create", path, EEXIST);
    if (!own && !mode.create) return failed("cannot open", path, errno);
    // With O_EXCL the open succeeds only on a file this call made. An existing file is opened
    // without O_CREAT, so one that vanished since the look leads to a new look.
    const int create = own ? 0 : O_CREAT | O_EXCL;
    Fd fd(::openat(entry.dir.get(), entry.name.c_str(), flags | create, mode.mode));
    if (!fd) {
      error = errno;
      // Changed between the look and the open (a link put there, made or removed meanwhile): look again.
      if (error == ELOOP || (error == EEXIST && !mode.create_new) || error == ENOENT) continue;
      return failed(create ? "cannot create" : "cannot open", path, error);
    }
    QM_TRY(auto judged, judge_fd(std::move(fd), path, judge));
    ::fcntl(judged.get(), F_SETFL, ::fcntl(judged.get(), F_GETFL) & ~O_NONBLOCK);
    // Truncating here and not with O_TRUNC keeps the contents whole until the second judgement; a
    // file just created is empty already.
    if (mode.truncate && own && ::ftruncate(judged.get(), 0) != 0) return failed("cannot truncate", path, errno);
    return judged;
  }
  return failed("cannot open", path, error);
}

Result<std::optional<struct stat>> stat_judged(const stdfs::path& path, const Judge& judge) {
  QM_TRY(auto p, normal(path));
  // O_PATH follows links and needs no read permission on the file, and fstat works on such a
  // descriptor.
  Fd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (!judge(p)) return forbidden(path);
    if (error == ENOENT || error == ENOTDIR) return std::optional<struct stat>();
    return failed("cannot open", path, error);
  }
  QM_TRY(auto judged, judge_fd(std::move(fd), path, judge));
  struct stat st {};
  if (::fstat(judged.get(), &st) != 0) return failed("cannot read", path, errno);
  return std::optional<struct stat>(st);
}

Result<std::vector<DirEntry>> read_dir_judged(const stdfs::path& path, const Judge& judge) {
  QM_TRY(auto p, normal(path));
  Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    const int error = errno;
    if (!judge(p)) return forbidden(path);
    return failed("cannot read the folder", path, error);
  }
  QM_TRY(auto judged, judge_fd(std::move(fd), path, judge));
  DIR* dir = ::fdopendir(judged.get());
  if (!dir) return failed("cannot read the folder", path, errno);
  judged.release();
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(dir)) {
    DirEntry entry;
    entry.name = e->d_name;
    if (entry.name == "." || entry.name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems leave the type out, so the entry itself is asked; if that fails too, all
    // three flags stay false.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    entry.is_directory = type == DT_DIR;
    entry.is_file = type == DT_REG;
    entry.is_symlink = type == DT_LNK;
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

Status mkdir_judged(const stdfs::path& path, bool recursive, mode_t mode, const Judge& judge) {
  QM_TRY(auto p, normal(path));
  if (!recursive) {
    QM_TRY(auto entry, entry_judged(p, judge));
    if (::mkdirat(entry.dir.get(), entry.name.c_str(), mode) != 0) return failed("cannot create the folder", path, errno);
    return ok();
  }
  QM_TRY(auto current, open_dir_path("/"));
  // For /a/b/c, where /a is a link to /x and b is missing, /x/b is judged and made, then /x/b/c.
  // Parts that exist are passed through unjudged, as the scope may begin further down.
  for (const auto& part : p.relative_path()) {
    const std::string name = part.string();
    Fd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next && errno == ENOENT) {
      QM_TRY(auto here, real_path_of(current.get()));
      if (!judge(here / name)) return forbidden(path);
      // EEXIST means the folder was made by someone else meanwhile; the open below takes it, but
      // refuses a link.
      if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST)
        return failed("cannot create the folder", path, errno);
      next = Fd(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) {
      const int error = errno;
      if (!judge(p)) return forbidden(path);
      return failed("cannot create the folder", path, error);
    }
    current = std::move(next);
  }
  // Needed even when nothing was created: the last part may be a link that leads elsewhere.
  QM_TRY(auto real, real_path_of(current.get()));
  if (!judge(real)) return forbidden(path);
  return ok();
}

Status remove_judged(const stdfs::path& path, bool recursive, const Judge& judge) {
  QM_TRY(auto entry, entry_judged(path, judge));
  struct stat st {};
  if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return failed("cannot remove", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(entry.dir.get(), entry.name.c_str(), 0) != 0) return failed("cannot remove", path, errno);
    return ok();
  }
  if (recursive) {
    QM_TRY(auto sub, open_subdir(entry, path, judge));
    // Everything is judged before anything goes, so a refused entry leaves the tree whole.
    QM_TRY_VOID(walk_tree(sub.first.get(), sub.second, path, /*dry=*/true, judge));
    QM_TRY_VOID(walk_tree(sub.first.get(), sub.second, path, /*dry=*/false, judge));
  }
  if (::unlinkat(entry.dir.get(), entry.name.c_str(), AT_REMOVEDIR) != 0) return failed("cannot remove", path, errno);
  return ok();
}

Status rename_judged(const stdfs::path& from, const stdfs::path& to, const Judge& judge) {
  QM_TRY(auto source, entry_judged(from, judge));
  // Both ends are judged before anything moves. renameat replaces an existing file at the target
  // in one step, and fails between two file systems.
  QM_TRY(auto target, entry_judged(to, judge));
  struct stat st {};
  if (::fstatat(source.dir.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return failed("cannot rename", from, errno);
  if (S_ISDIR(st.st_mode)) {
    // A folder moves with everything in it: each entry must be the page's to move.
    QM_TRY(auto sub, open_subdir(source, from, judge));
    QM_TRY_VOID(walk_tree(sub.first.get(), sub.second, from, /*dry=*/true, judge));
  }
  if (::renameat(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str()) != 0)
    return failed("cannot rename", from, errno);
  return ok();
}

Result<std::string> read_all(int fd, uint64_t limit) {
  auto too_large = [&](uint64_t size) {
    return fail("the file is too large to read at once (" + std::to_string(size) + " bytes; at most " +
                std::to_string(limit) + "): open it and read it in parts");
  };
  struct stat st {};
  // Refuses an oversized file before reading any of it; if fstat fails, `st` stays zeroed and the
  // loop's own count decides.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit)
    return too_large(static_cast<uint64_t>(st.st_size));
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read the file: " + system_text(errno));
    }
    if (n == 0) break;
    // Counted again while reading, since a file can grow and a pipe has no size: with a limit of
    // 100, 100 bytes pass and 101 do not.
    if (out.size() + static_cast<size_t>(n) > limit) return too_large(out.size() + static_cast<size_t>(n));
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace qm::plugins::fs
