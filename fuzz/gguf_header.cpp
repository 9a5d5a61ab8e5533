// A GGUF file from outside, through the program's GGUF reader both ways it is used: the decision
// model's split (no limits but the file, raw entries kept) and a model file's header as the loader
// takes it. Refused or read, never a crash, a read past the end or an allocation the file cannot back.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "local_ai/gguf/gguf_reader.h"
#include "local_ai/hardware/gguf_header.h"
#include "local_ai/hardware/model_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const int fd = ::memfd_create("gguf", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  namespace gguf = qm::local_ai::gguf;
  gguf::GgufReader reader(fd, size);
  if (auto meta = gguf::read_gguf_metadata(reader, /*keep_raw=*/true)) {
    if (auto alignment = meta->alignment()) (void)gguf::read_gguf_tensors(reader, meta->tensor_count, *alignment);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  (void)qm::local_ai::hardware::read_model_facts(path);
  return 0;
}
