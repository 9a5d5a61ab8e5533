// A GGUF file's header from outside, through the checked header walk: refused or read, never a
// crash or an allocation the file cannot back; what the walk accepts, llama.cpp's reader reads.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "local_ai/hardware/gguf_header.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const int fd = ::memfd_create("gguf", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (qm::local_ai::hardware::check_gguf_header(path)) (void)qm::local_ai::hardware::open_gguf_metadata(path);
  return 0;
}
