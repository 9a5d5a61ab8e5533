// A PyTorch checkpoint from outside (a zip archive with a pickle): opened without a crash, and every
// tensor it lists converted within its bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "local_mesh/torch_checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const int fd = ::memfd_create("checkpoint", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  auto checkpoint = qm::local_mesh::Checkpoint::open("/proc/self/fd/" + std::to_string(fd));
  if (!checkpoint) return 0;
  for (const auto& tensor : checkpoint->tensors()) {
    if (tensor.elements() > (1u << 20)) continue;
    std::vector<float> out(tensor.elements());
    (void)qm::local_mesh::checkpoint_tensor_to_f32(tensor, out);
  }
  return 0;
}
