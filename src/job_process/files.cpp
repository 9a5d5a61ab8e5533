/*
 * Creates files that must not exist yet, and reads back the two ends of a log that may be huge.
 * Writing reports failures as the system's text, while reading answers them with less text or
 * none.
 */
#include "job_process/files.h"

#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::job_process {

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::strerror(errno));
  if (Status written = write_fully(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  // A write error may surface only at close, so its result counts too.
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return ok();
}

namespace {

// Up to `size` bytes at `offset`; fewer at the end of the file, none on a failure.
std::string read_at(int fd, off_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    // pread may return less than asked, so the loop goes on behind what it has; 0 means the file
    // ended early.
    const ssize_t n = ::pread(fd, bytes.data() + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::string read_log_ends(const std::filesystem::path& path, std::size_t keep) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // With keep = 100, 200 bytes are read whole; of 201, the head takes bytes 0 to 99 and the tail
    // 101 to 200, so they never overlap.
    if (size <= 2 * keep) {
      text = read_at(fd, 0, size);
    } else {
      std::string head = read_at(fd, 0, keep);
      std::string tail = read_at(fd, static_cast<off_t>(size - keep), keep);
      const size_t head_end = head.rfind('\n');
      head.resize(head_end == std::string::npos ? 0 : head_end + 1);
      // The tail may begin inside a line, so everything through its first line end goes.
      const size_t tail_start = tail.find('\n');
      tail.erase(0, tail_start == std::string::npos ? tail.size() : tail_start + 1);
      text = std::move(head) + tail;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace qm::job_process
