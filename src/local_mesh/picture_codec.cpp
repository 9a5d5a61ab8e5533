// Decoding the picture the page sends: PNG, JPEG or WebP, recognised from the bytes.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstring>

#include "local_mesh/picture.h"

namespace qm::local_mesh {

namespace {

// A small file can hold an enormous picture; everything after decoding grows with its area, so a
// picture beyond this many pixels is refused before its pixels are made.
constexpr uint64_t kMaxPixels = 100'000'000;

Error unreadable() { return fail("that picture could not be read (use a PNG, JPEG or WebP)"); }
Error too_large() { return fail("that picture is too large"); }

Result<Rgba8> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return unreadable();
  if (uint64_t(image.width) * image.height > kMaxPixels) {
    png_image_free(&image);
    return too_large();
  }
  image.format = PNG_FORMAT_RGBA;
  Rgba8 out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return unreadable();
  }
  return out;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

// No object with a destructor may be made between setjmp and the end of this function: a failure
// inside libjpeg comes back through longjmp.
bool decode_jpeg_into(std::string_view bytes, Rgba8& out, bool& oversized) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_fail;
  error.mgr.emit_message = jpeg_quiet;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  if (uint64_t(info.image_width) * info.image_height > kMaxPixels) {
    oversized = true;
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.pixels.data() + static_cast<size_t>(info.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

Result<Rgba8> decode_jpeg(std::string_view bytes) {
  Rgba8 out;
  bool oversized = false;
  if (!decode_jpeg_into(bytes, out, oversized)) return oversized ? too_large() : unreadable();
  return out;
}

Result<Rgba8> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int width = 0, height = 0;
  if (!WebPGetInfo(data, bytes.size(), &width, &height) || width <= 0 || height <= 0) return unreadable();
  if (uint64_t(width) * uint64_t(height) > kMaxPixels) return too_large();
  Rgba8 out;
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  out.pixels.resize(static_cast<size_t>(width) * height * 4);
  if (!WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), width * 4)) return unreadable();
  return out;
}

}  // namespace

Result<Rgba8> decode_picture(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return decode_png(bytes);
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return decode_jpeg(bytes);
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return decode_webp(bytes);
  return unreadable();
}

}  // namespace qm::local_mesh
