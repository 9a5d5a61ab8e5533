/*
 * Turns raw 8-bit pixels into complete PNG, JPEG or lossless WebP files held in a string. Each
 * encoder hands the pixels to its library as tightly packed rows, copies the result into the
 * string and releases any buffer the library allocated. The functions share no state. The pixel
 * vector's length is not checked against width, height and channels, so the caller must supply
 * enough bytes.
 */
#include "picture_codec/encode.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/encode.h>

#include <cstdlib>
#include <stdexcept>

namespace qm::picture_codec::test {

std::string encode_png(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, int channels) {
  // The simplified libpng interface needs the struct zeroed and its version set before use.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  switch (channels) {
    case 1: image.format = PNG_FORMAT_GRAY; break;
    case 3: image.format = PNG_FORMAT_RGB; break;
    case 4: image.format = PNG_FORMAT_RGBA; break;
    default: throw std::invalid_argument("a PNG has 1, 3 or 4 channels here");
  }
  png_alloc_size_t size = 0;
  // With a null buffer this call only reports the size needed. The row stride of 0 means rows
  // without padding.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error("could not size the PNG");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error("could not write the PNG");
  // The second call puts the number of bytes really written into size, so the string is cut to it.
  out.resize(size);
  return out;
}

std::string encode_jpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from null and 0, the library allocates and grows the buffer itself. Pointer and size
  // are final only after jpeg_finish_compress, and the caller must free the buffer.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&rgb[static_cast<size_t>(cinfo.next_scanline) * width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

std::string encode_webp_lossless(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, int channels) {
  if (channels != 3 && channels != 4) throw std::invalid_argument("a WebP has 3 or 4 channels here");
  uint8_t* encoded = nullptr;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  // The stride is in bytes, hence width times channels. A result of 0 means failure.
  const size_t size = channels == 3 ? WebPEncodeLosslessRGB(pixels.data(), w, h, w * 3, &encoded)
                                    : WebPEncodeLosslessRGBA(pixels.data(), w, h, w * 4, &encoded);
  if (size == 0) throw std::runtime_error("could not write the WebP");
  std::string out(reinterpret_cast<char*>(encoded), size);
  WebPFree(encoded);
  return out;
}

}  // namespace qm::picture_codec::test
