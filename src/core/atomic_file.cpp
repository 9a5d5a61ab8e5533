/*
 * Replaces files in one step, reads files beneath a folder and clears away temporaries whose
 * writers are gone. Both atomic writers check the file name, open the target's folder and hand its
 * descriptor to write_in_folder, which creates, fills, flushes and renames a temporary relative to
 * that descriptor. The temporary's name carries the writer's process id, and the clean-up reads it
 * back to decide what may go, so making and parsing the name must change together.
 */
#include "core/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

#include <fstream>
#include <sstream>

#include "core/ids.h"
#include "core/safe_fs.h"
#include "core/unique_fd.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMark = ".quillmoor-tmp-";
// Leaves room for the mark, the process id and the random part within a file name's 255 bytes.
constexpr size_t kMaxNamePart = 180;

std::string errno_text(int err) { return std::strerror(err); }

// For "notes.txt" and process 4242 this gives ".notes.txt.quillmoor-tmp-4242-1a2b3c4d", the last
// eight digits coming from four random bytes. The longest result is 1 + 180 + 15 + 10 + 1 + 8 =
// 215 bytes with a ten-digit process id.
std::string temporary_name(const std::string& name) {
  std::string part = name.substr(0, kMaxNamePart);
  return "." + part + std::string(kTempMark) + std::to_string(::getpid()) + "-" + to_hex(random_bytes(4));
}

// The writer's process id of a temporary's name; none when the name is not one of ours.
std::optional<pid_t> temporary_writer(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  // The last mark counts, so a target whose own name holds the mark still parses; an index below 2
  // would leave no name after the leading dot.
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  std::string_view rest = name.substr(mark + kTempMark.size());
  const size_t dash = rest.find('-');
  // At most ten digits reach std::stoll, which therefore cannot overflow; the range check below
  // then refuses a value such as 9999999999.
  if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash);
  const std::string_view random = rest.substr(dash + 1);
  if (random.size() != 8) return std::nullopt;
  for (char c : pid)
    if (c < '0' || c > '9') return std::nullopt;
  for (char c : random)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  long long value = std::stoll(std::string(pid));
  if (value <= 0 || value > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Signal 0 is not delivered and only tests for the process; EPERM means that it exists but may not
// be signalled by this user.
bool writer_running(pid_t pid) { return pid == ::getpid() ? true : (::kill(pid, 0) == 0 || errno == EPERM); }

std::size_t remove_stale_in(int folder, int depth) {
  if (depth > 16) return 0;
  // fdopendir takes the descriptor over and closedir ends it; after a failure it is still open and
  // is closed here.
  DIR* stream = ::fdopendir(folder);
  if (!stream) {
    ::close(folder);
    return 0;
  }
  std::size_t removed = 0;
  const int fd = ::dirfd(stream);
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> folders;
  while (const dirent* ent = ::readdir(stream)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(name);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const auto writer = temporary_writer(name);
    if (!writer) continue;
    const auto age = now - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // Process ids are reused, so a live process with the writer's id may be a stranger: after 24
    // hours the file goes anyway. This process's own temporaries stay at any age, since a write
    // may be under way in another thread.
    if (*writer != ::getpid() && (!writer_running(*writer) || age > std::chrono::hours(24))) {
      if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
    }
  }
  // fd belongs to stream, so the sub-folders are opened before closedir.
  for (const auto& name : folders) {
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) removed += remove_stale_in(child, depth + 1);
  }
  ::closedir(stream);
  return removed;
}

}  // namespace

Status write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered: of 10 bytes with 6 taken, the next round offers the
    // last 4.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<std::string> read_fully(int fd) {
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

namespace {

// The message's end for a failure of a call beneath a folder: a link met on the way is said as such.
std::string beneath_text(int err) {
  return err == ELOOP ? "a link is in the way, and links are not followed here" : errno_text(err);
}

// Writes `name` in the open folder `dir` through a temporary of this writer's own; `shown` names
// the file in messages.
Status write_in_folder(int dir, const std::string& name, const std::string& shown, std::string_view bytes,
                       const AtomicWriteOptions& options) {
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temp = temporary_name(name);
    file.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    // Only a name already taken earns another try with fresh random digits; any other error ends
    // the write at once.
    if (!file && errno != EEXIST) return fail("could not write " + shown + ": " + errno_text(errno));
  }
  if (!file) return fail("could not write " + shown + ": " + errno_text(EEXIST));
  // The umask may have taken bits away; make the mode what was asked for.
  Status written = ::fchmod(file.get(), options.mode) == 0 ? ok() : fail(errno_text(errno));
  if (written) written = write_fully(file.get(), bytes);
  // The content must be on disk before the rename; otherwise a crash could leave the target's name
  // on a file with missing bytes. Each step runs only while written still holds success, so the
  // first error is the one reported.
  if (written && ::fsync(file.get()) != 0) written = fail(errno_text(errno));
  // Some file systems report a failed write only at close, so its result counts too; release hands
  // the descriptor over, so it is closed once.
  if (::close(file.release()) != 0 && written) written = fail(errno_text(errno));
  if (!written) {
    ::unlinkat(dir, temp.c_str(), 0);
    return fail("could not write " + shown + ": " + written.message());
  }
  // A rename replaces a link at the target's name; it never writes through it.
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return fail("could not replace " + shown + ": " + errno_text(err));
  }
  ::fsync(dir);
  return ok();
}

}  // namespace

Status write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();
  // "a/" has an empty file name and "a/.." has ".."; both end here before a folder is made.
  if (!is_plain_file_name(name)) return fail("could not write " + target.string() + ": not a file name");
  if (options.create_parents) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("could not create " + parent.string() + ": " + ec.message());
  }
  // O_NOFOLLOW refuses a link only at the last part of the parent's path. Later steps work from
  // this descriptor, so renaming the folder meanwhile does not send the file elsewhere.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail("could not write " + target.string() + ": " + errno_text(errno));
  return write_in_folder(dir.get(), name, target.string(), bytes, options);
}

Status write_file_atomic_beneath(const fs::path& folder, const fs::path& rel, std::string_view bytes,
                                 const AtomicWriteOptions& options) {
  const std::string shown = rel.string();
  if (!is_plain_file_name(rel.filename().string())) return fail("could not write " + shown + ": not a file name");
  if (options.create_parents) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("could not create " + folder.string() + ": " + ec.message());
  }
  UniqueFd root = open_folder(folder);
  if (!root) return fail("could not write " + shown + ": " + errno_text(errno));
  ParentFolder parent;
  if (options.create_parents) {
    auto made = make_parent_beneath(root.get(), rel, nullptr);
    if (!made) return fail("could not write " + shown + ": " + made.message());
    parent = std::move(*made);
  } else {
    parent = open_parent_beneath(root.get(), rel);
    if (!parent.folder) return fail("could not write " + shown + ": " + beneath_text(errno));
  }
  return write_in_folder(parent.folder.get(), parent.name, shown, bytes, options);
}

Result<std::optional<std::string>> read_file_beneath(const fs::path& folder, const fs::path& rel) {
  const std::string shown = rel.string();
  UniqueFd root = open_folder(folder);
  // ENOENT, for the folder as for the file below, is an answer and not a failure: the result
  // succeeds and holds an empty optional.
  if (!root && errno == ENOENT) return std::optional<std::string>();
  if (!root) return fail("could not read " + shown + ": " + errno_text(errno));
  // Not blocking: a pipe planted at the name must not hold the reader.
  UniqueFd file = open_beneath(root.get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file && errno == ENOENT) return std::optional<std::string>();
  if (!file) return fail("could not read " + shown + ": " + beneath_text(errno));
  struct stat st {};
  // The open descriptor is examined and not the path, so the type checked belongs to the file that
  // is read.
  if (::fstat(file.get(), &st) != 0) return fail("could not read " + shown + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("could not read " + shown + ": not a regular file");
  auto bytes = read_fully(file.get());
  if (!bytes) return fail("could not read " + shown + ": " + bytes.message());
  return std::optional<std::string>(std::move(*bytes));
}

bool is_atomic_temporary(std::string_view name) { return temporary_writer(name).has_value(); }

std::size_t remove_stale_temporaries(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return remove_stale_in(fd, 0);
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("could not read " + path.string() + ": " + errno_text(errno));
  std::ostringstream out;
  out << in.rdbuf();
  // For an empty file the insertion sets failbit on out and not on in, so the result is an empty
  // string and no error.
  if (in.bad()) return fail("could not read " + path.string());
  return out.str();
}

}  // namespace qm
