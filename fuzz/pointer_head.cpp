// A decision model's pointer-head file from outside (an 8-byte header length, a JSON header, the
// projection tensors): read or refused without a crash, and a head that reads has projections of
// the sizes it claims.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "local_ai/decide/decide.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const int fd = ::memfd_create("head", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  auto head = qm::local_ai::decide::read_pointer_head("/proc/self/fd/" + std::to_string(fd));
  if (!head) return 0;
  const uint64_t weights = head->head_dim * head->hidden;
  if (head->q_weight.size() != weights || head->k_weight.size() != weights || head->q_bias.size() != head->head_dim ||
      head->k_bias.size() != head->head_dim)
    std::abort();
  return 0;
}
