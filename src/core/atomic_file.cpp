#include "core/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qm {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Status write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Status write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  const fs::path parent = target.parent_path();
  if (options.create_parents && !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("could not create " + parent.string() + ": " + ec.message());
  }
  fs::path temp = target;
  temp += options.temp_suffix;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  if (fd < 0) return fail("could not write " + temp.string() + ": " + errno_text(errno));
  // O_CREAT leaves an existing file's mode alone; make sure it matches what was asked for.
  ::fchmod(fd, options.mode);
  Status written = write_fully(fd, bytes);
  if (written && ::fsync(fd) != 0) written = fail(errno_text(errno));
  if (::close(fd) != 0 && written) written = fail(errno_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return fail("could not write " + temp.string() + ": " + written.message());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail("could not replace " + target.string() + ": " + errno_text(err));
  }
  sync_dir(parent);
  return ok();
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("could not read " + path.string() + ": " + errno_text(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fail("could not read " + path.string());
  return out.str();
}

}  // namespace qm
