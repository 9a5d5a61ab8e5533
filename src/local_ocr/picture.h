// Pictures for the recognizers: PNG, JPEG or WebP recognised from their bytes, decoded to 8-bit
// RGB, and resized with a Catmull-Rom filter.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "picture_codec/picture_codec.h"

namespace qm::local_ocr {

// A decoded picture, rows top to bottom, three bytes (R, G, B) per pixel.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

using picture_codec::PictureFormat;

// The format from the first bytes; "unknown image format" when it is none of the three.
Result<PictureFormat> detect_picture_format(std::string_view bytes);

// Detects and decodes: "read image: <why>" when the format is not recognised, "decode image: <why>"
// when the bytes do not decode.
Result<RgbImage> decode_picture(std::string_view bytes);

// The picture resampled to width x height (each at least 1) with a Catmull-Rom kernel, widened
// when shrinking so every source pixel counts.
RgbImage resize_catmull_rom(const RgbImage& image, uint32_t width, uint32_t height);

// The size within `max_pixels`: unchanged when it fits, else both sides scaled by
// sqrt(max_pixels / (width * height)) and rounded down, each at least 1.
std::pair<uint32_t, uint32_t> fit_pixel_limit(uint32_t width, uint32_t height, uint64_t max_pixels);

}  // namespace qm::local_ocr
