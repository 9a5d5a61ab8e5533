// The image-to-3D engine loaded from a PyTorch checkpoint from outside: the required weights looked
// for, every weight placed in the engine's memory and the position table resampled, or a refusal,
// without a crash and without memory the file does not back.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "local_mesh/mesh_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const int fd = ::memfd_create("checkpoint", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  (void)qm::local_mesh::load_mesh_engine("/proc/self/fd/" + std::to_string(fd));
  return 0;
}
