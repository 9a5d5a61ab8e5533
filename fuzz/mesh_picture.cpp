// A picture from outside prepared for the image-to-3D network: decoded, its object isolated, framed
// and resized without a crash, the result always 3 × 512 × 512 values between 0 and 1.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "local_mesh/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto decoded = qm::local_mesh::decode_picture(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  // Preparing takes time in proportion to the picture's pixels; a small file may announce millions,
  // which the picture target already decodes. Here the preparation is what is looked at.
  if (uint64_t{decoded->width} * decoded->height > (1u << 20)) return 0;
  const auto prepared = qm::local_mesh::prepare_picture(decoded->width, decoded->height, decoded->pixels);
  if (!prepared.ok) return 0;
  if (prepared.planes.size() != 3u * 512 * 512) std::abort();
  for (float v : prepared.planes)
    if (!(v >= 0.0f && v <= 1.0f)) std::abort();
  return 0;
}
