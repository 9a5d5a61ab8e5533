/*
 * Makes a repeatable RGB picture, hands its pixels to the picture codec's test encoders, and
 * writes raw bytes to disk for tests that need real files. The encoders receive the interleaved
 * three-bytes-per-pixel layout that pattern_image builds.
 */
#include "local_ocr/support.h"

#include <fstream>
#include <stdexcept>

#include "picture_codec/encode.h"

namespace qm::test {

local_ocr::RgbImage pattern_image(uint32_t width, uint32_t height) {
  // Widening the width first makes the whole product size_t, so a large picture cannot wrap in 32
  // bits.
  local_ocr::RgbImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.pixels[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = static_cast<uint8_t>(x + y * 3);
    }
  return image;
}

std::string encode_png(const local_ocr::RgbImage& image) {
  return picture_codec::test::encode_png(image.pixels, image.width, image.height, 3);
}

std::string encode_jpeg(const local_ocr::RgbImage& image, int quality) {
  return picture_codec::test::encode_jpeg(image.pixels, image.width, image.height, quality);
}

std::string encode_webp_lossless(const local_ocr::RgbImage& image) {
  return picture_codec::test::encode_webp_lossless(image.pixels, image.width, image.height, 3);
}

TinyGgufOptions tiny_ocr_text_options() {
  TinyGgufOptions o;
  o.special_tokens = {"<｜hy_begin▁of▁sentence｜>", "<｜hy_place▁holder▁no▁3｜>", "<｜hy_User｜>"};
  o.words = {"table", "text", "page"};
  return o;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open and a failed write both leave the stream in a failed state, so this one check
  // reports either.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace qm::test
