#include "job_process/files.h"

#include "core/atomic_file.h"

#include <fcntl.h>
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
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return ok();
}

}  // namespace qm::job_process
