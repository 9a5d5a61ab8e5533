// Pictures written by the tests: PNG, JPEG and lossless WebP files from raw 8-bit pixels, rows top
// to bottom. Any failure of the encoders throws, so a fixture never stands on a broken file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::picture_codec::test {

// `channels`: 1 (grey), 3 (RGB) or 4 (RGBA).
std::string encode_png(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, int channels);
// RGB pixels.
std::string encode_jpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, int quality = 95);
// `channels`: 3 (RGB) or 4 (RGBA).
std::string encode_webp_lossless(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, int channels);

}  // namespace qm::picture_codec::test
