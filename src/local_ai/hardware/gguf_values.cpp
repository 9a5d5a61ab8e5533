#include "local_ai/hardware/gguf_values.h"

#include <fcntl.h>
#include <ggml.h>
#include <gguf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "local_ai/hardware/gguf_header.h"

namespace qm::local_ai::hardware {

namespace {

// Read in pieces of about this many bytes, each a whole number of the tensor type's blocks.
constexpr size_t kPieceBytes = 4u << 20;

bool read_fully(int fd, std::byte* out, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

Status check_gguf_values(const std::filesystem::path& path) {
  const GgufContext gguf = open_gguf_metadata(path);
  if (!gguf) return ok();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) return ok();
  const auto file_size = static_cast<uint64_t>(st.st_size);

  const uint64_t data_start = gguf_get_data_offset(gguf.get());
  std::vector<std::byte> piece;
  for (int64_t id = 0; id < gguf_get_n_tensors(gguf.get()); ++id) {
    const ggml_type type = gguf_get_tensor_type(gguf.get(), id);
    const size_t block_bytes = ggml_type_size(type);
    const uint64_t size = gguf_get_tensor_size(gguf.get(), id);
    const uint64_t start = data_start + gguf_get_tensor_offset(gguf.get(), id);
    if (block_bytes == 0 || size % block_bytes != 0 || start > file_size || size > file_size - start) return ok();
    const size_t step = std::max<size_t>(block_bytes, kPieceBytes / block_bytes * block_bytes);
    for (uint64_t done = 0; done < size; done += step) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(step, size - done));
      piece.resize(n);
      if (!read_fully(fd.get(), piece.data(), n, start + done)) return ok();
      if (!ggml_validate_row_data(type, piece.data(), n))
        return fail("tensor " + std::string(gguf_get_tensor_name(gguf.get(), id)) +
                    " holds values that are not finite numbers");
    }
  }
  return ok();
}

}  // namespace qm::local_ai::hardware
