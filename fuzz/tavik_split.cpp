// A downloaded decision model GGUF from outside, split into its model file and its pointer-head
// file: refused or split without a crash, and a head file it writes reads back as a head.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "local_ai/decide/decide.h"
#include "local_ai/tavik_file/tavik_file.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const int fd = ::memfd_create("tavik", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  // The outputs go to memory too: a folder of its own in /dev/shm, made once per process.
  static const std::filesystem::path out = [] {
    char name[] = "/dev/shm/qm-fuzz-tavik-XXXXXX";
    const char* made = ::mkdtemp(name);
    if (made == nullptr) std::abort();
    return std::filesystem::path(made);
  }();
  const auto model = out / "model.gguf", head = out / "head.safetensors";
  const auto split = qm::local_ai::tavik_file::split_tavik_gguf("/proc/self/fd/" + std::to_string(fd), model, head);
  if (split && !qm::local_ai::decide::read_pointer_head(head)) std::abort();
  std::error_code ec;
  std::filesystem::remove(model, ec);
  std::filesystem::remove(head, ec);
  return 0;
}
