// A safetensors file from outside: its header and tensor table parsed without a crash, and every
// tensor it lists converted within its bytes.
#include <cstddef>
#include <span>

#include "safetensors/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto file = qm::safetensors::File::parse(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  if (!file) return 0;
  for (const auto& [name, tensor] : file->tensors())
    if (tensor.elements() <= (1 << 20)) (void)qm::safetensors::to_f32(tensor);
  return 0;
}
