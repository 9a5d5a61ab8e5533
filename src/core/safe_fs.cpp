#include "core/safe_fs.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace qm {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_force_walk{false};

constexpr unsigned long long kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int sys_openat2(int dir, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags);
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = kResolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    // The kernel asks for a retry when a rename raced the lookup.
    if (fd < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return static_cast<int>(fd);
  }
}

// The components of a relative path: "." dropped; ".." or an absolute path refused with EXDEV.
bool components(const fs::path& rel, std::vector<std::string>& out) {
  if (rel.has_root_path()) {
    errno = EXDEV;
    return false;
  }
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      errno = EXDEV;
      return false;
    }
    out.push_back(name);
  }
  return true;
}

// One folder component beneath `dir`, links refused with ELOOP.
int open_component(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  }
  return fd;
}

// The last component with O_NOFOLLOW: a link there is refused with ELOOP whatever the flags (O_PATH
// would open the link itself, O_DIRECTORY would call it "not a folder").
UniqueFd open_last(int dir, const std::string& name, int flags, mode_t mode) {
  UniqueFd fd(::openat(dir, name.c_str(), flags, mode));
  struct stat st {};
  if (fd && (flags & O_PATH) && ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return UniqueFd();
  }
  if (!fd && errno == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    errno = ELOOP;
  return fd;
}

UniqueFd walk(int root, const std::vector<std::string>& parts, int flags, mode_t mode) {
  if (parts.empty()) return UniqueFd(::openat(root, ".", flags, mode));
  UniqueFd held;
  int dir = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(open_component(dir, parts[i]));
    if (!next) return next;
    held = std::move(next);
    dir = held.get();
  }
  return open_last(dir, parts.back(), flags, mode);
}

std::string join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

bool kernel_resolves_beneath() {
  static const bool has = [] {
    const int fd = sys_openat2(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;  // ENOSYS on an old kernel, EPERM under a filter that blocks it
    ::close(fd);
    return true;
  }();
  return has && !g_force_walk.load();
}

void force_component_walk(bool on) { g_force_walk = on; }

UniqueFd open_folder(const fs::path& folder) {
  return UniqueFd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd open_beneath(int root, const fs::path& rel, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  std::vector<std::string> parts;
  if (!components(rel, parts)) return UniqueFd();
  if (kernel_resolves_beneath()) {
    // RESOLVE_NO_SYMLINKS refuses a link at the last component too, with ELOOP.
    const std::string text = parts.empty() ? std::string(".") : join(parts, parts.size());
    return UniqueFd(sys_openat2(root, text.c_str(), flags & ~O_NOFOLLOW, mode));
  }
  return walk(root, parts, flags | O_NOFOLLOW, mode);
}

ParentFolder open_parent_beneath(int root, const fs::path& rel) {
  std::vector<std::string> parts;
  if (!components(rel, parts)) return {};
  if (parts.empty()) {
    errno = EINVAL;
    return {};
  }
  ParentFolder out;
  out.name = parts.back();
  parts.pop_back();
  out.folder = open_beneath(root, join(parts, parts.size()), O_PATH | O_DIRECTORY);
  return out;
}

Result<ParentFolder> make_parent_beneath(int root, const fs::path& rel, const BeforeCreate& before_create) {
  std::vector<std::string> parts;
  if (!components(rel, parts)) return fail(errno_message("create folder", errno));
  if (parts.empty()) return fail(errno_message("create folder", EINVAL));
  ParentFolder out;
  out.name = parts.back();
  parts.pop_back();
  // The existing part of the way, one component at a time so a link anywhere is refused.
  UniqueFd held;
  int dir = root;
  size_t have = 0;
  for (; have < parts.size(); ++have) {
    UniqueFd next(open_component(dir, parts[have]));
    if (!next) {
      if (errno == ENOENT) break;
      return fail(errno_message("create folder", errno));
    }
    held = std::move(next);
    dir = held.get();
  }
  if (have < parts.size()) {
    std::vector<fs::path> missing;
    for (size_t i = have; i < parts.size(); ++i) missing.emplace_back(join(parts, i + 1));
    if (before_create) QM_TRY_VOID(before_create(missing));
    for (size_t i = have; i < parts.size(); ++i) {
      if (::mkdirat(dir, parts[i].c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_message("create folder", errno));
      UniqueFd next(open_component(dir, parts[i]));
      if (!next) return fail(errno_message("create folder", errno));
      held = std::move(next);
      dir = held.get();
    }
  }
  out.folder = held ? std::move(held) : UniqueFd(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.folder) return fail(errno_message("create folder", errno));
  return out;
}

std::optional<struct stat> own_metadata_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::optional<fs::path> real_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0 || buffer[0] != '/') return std::nullopt;
  std::string text(buffer, static_cast<size_t>(n));
  // A file removed since it was opened is shown with this mark; it no longer has a place.
  if (text.ends_with(" (deleted)")) return std::nullopt;
  return fs::path(text);
}

std::string errno_message(std::string_view label, int err) { return std::string(label) + ": " + std::strerror(err); }

}  // namespace qm
