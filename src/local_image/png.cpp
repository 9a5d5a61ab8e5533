/*
 * Encodes packed 8-bit RGB pixels as a PNG through libpng's simplified API, measuring the output
 * first and then writing it into a string of that size; a libpng failure is returned with its own
 * message.
 */
#include "local_image/png.h"

#include <png.h>

#include <cstring>

namespace qm::local_image {

Result<std::string> encode_png_rgb(std::span<const uint8_t> rgb, int width, int height) {
  if (width <= 0 || height <= 0) return fail("empty picture");
  // libpng gets only a pointer, so the length is checked here, in size_t to keep large sides from
  // overflowing int.
  if (rgb.size() < static_cast<size_t>(width) * static_cast<size_t>(height) * 3) return fail("too few bytes");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first call only measures.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail(message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail(message);
  }
  out.resize(size);
  return out;
}

}  // namespace qm::local_image
