/*
 * Walks the tensor list of an accepted header and passes the data to ggml's row validator through
 * the descriptor the header was read from, so both come from the same open file. One buffer serves
 * all pieces, and the first rejected piece ends the walk.
 */
#include "local_ai/hardware/gguf_values.h"

#include <ggml.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "local_ai/hardware/gguf_header.h"

namespace qm::local_ai::hardware {

namespace {

// Read in pieces of about this many bytes, each a whole number of the tensor type's blocks.
constexpr size_t kPieceBytes = 4u << 20;

}  // namespace

Status check_gguf_values(const std::filesystem::path& path) {
  const auto header = read_model_header(path);
  if (!header) return ok();
  const int fd = header->file.get();
  const uint64_t file_size = header->file_bytes;

  const uint64_t data_start = header->tensors.data_start;
  std::vector<char> piece;
  for (const gguf::GgufTensorInfo& tensor : header->tensors.infos) {
    const auto type = static_cast<ggml_type>(tensor.type);
    const size_t block_bytes = ggml_type_size(type);
    const uint64_t size = tensor_data_bytes(tensor);
    const uint64_t start = data_start + tensor.offset;
    // The start is compared first, so the subtraction after it cannot wrap below zero.
    if (block_bytes == 0 || size % block_bytes != 0 || start > file_size || size > file_size - start) return ok();
    // Rounds the piece down to whole blocks, at least one: 18-byte blocks give 4,194,288 bytes
    // rather than 4,194,304, so no block is split between two validator calls.
    const size_t step = std::max<size_t>(block_bytes, kPieceBytes / block_bytes * block_bytes);
    for (uint64_t done = 0; done < size; done += step) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(step, size - done));
      piece.resize(n);
      if (!gguf::read_exact_at(fd, piece.data(), n, start + done)) return ok();
      if (!ggml_validate_row_data(type, piece.data(), n))
        return fail("tensor " + tensor.name + " holds values that are not finite numbers");
    }
  }
  return ok();
}

}  // namespace qm::local_ai::hardware
