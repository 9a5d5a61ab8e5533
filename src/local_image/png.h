// 8-bit RGB PNG encoding into memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"

namespace qm::local_image {

// `rgb` holds width * height * 3 bytes, rows top to bottom.
Result<std::string> encode_png_rgb(std::span<const uint8_t> rgb, int width, int height);

}  // namespace qm::local_image
