#include "picture_codec/picture_codec.h"

// clang-format off
#include <cstdio>
#include <csetjmp>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace qm::picture_codec {

namespace {

using Decoded = std::variant<Picture, DecodeFailure>;

size_t channels(PixelLayout layout) { return static_cast<size_t>(layout); }

bool too_many_pixels(uint64_t width, uint64_t height) { return width * height > kMaxDecodedPixels; }

DecodeFailure too_large(uint64_t width, uint64_t height) {
  return {true, "the picture is too large (" + std::to_string(width) + " x " + std::to_string(height) + " pixels)"};
}

// Deflate expands at most 1032 times, so a PNG's rows (at their smallest, one bit per pixel and a
// filter byte per row) cannot take more than that many times the file's bytes. A header claiming a
// picture that its file cannot hold is refused before anything is allocated for it.
bool png_header_lies(uint64_t width, uint64_t height, uint64_t file_bytes) {
  const uint64_t smallest_rows = height * ((width + 7) / 8 + 1);
  return smallest_rows > kDeflateMaxExpansion * file_bytes + kDeflateSlackBytes;
}

DecodeFailure unreadable(std::string why) { return {false, std::move(why)}; }

Decoded decode_png(std::string_view bytes, PixelLayout layout) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return unreadable(why);
  }
  if (too_many_pixels(image.width, image.height) || png_header_lies(image.width, image.height, bytes.size())) {
    png_image_free(&image);
    return too_large(image.width, image.height);
  }
  image.format = layout == PixelLayout::rgb ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  Picture out{image.width, image.height, {}};
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // No background: a PNG's alpha removed for RGB is composited onto the zeroed buffer, i.e. black.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return unreadable(why);
  }
  return out;
}

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings pass, except the one that says the data ran out: the decoder would make up the rest of
// the picture in grey, so a small file could claim a large one and have it all made. A cut-short
// JPEG fails like a cut-short PNG or WebP.
void jpeg_warning(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
}

enum class JpegEnd { decoded, failed, oversized };

// No C++ object with a destructor may live across the setjmp: the decoder longjmps out on errors,
// so the failure text goes into a plain buffer and the size into plain integers.
JpegEnd decode_jpeg_into(std::string_view bytes, J_COLOR_SPACE space, size_t bytes_per_pixel, Picture& out,
                         char (&why)[JMSG_LENGTH_MAX], uint64_t& width, uint64_t& height) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_fail;
  errors.mgr.emit_message = jpeg_warning;
  if (setjmp(errors.jump)) {
    std::memcpy(why, errors.message, sizeof why);
    jpeg_destroy_decompress(&cinfo);
    return JpegEnd::failed;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    std::snprintf(why, sizeof why, "%s", "the JPEG header is not valid");
    jpeg_destroy_decompress(&cinfo);
    return JpegEnd::failed;
  }
  width = cinfo.image_width;
  height = cinfo.image_height;
  if (too_many_pixels(width, height)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegEnd::oversized;
  }
  cinfo.out_color_space = space;
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  // The rows are made as they are decoded (the room for them only reserved), so data that runs
  // out fails before the rest of the picture's memory is touched.
  const size_t row_bytes = static_cast<size_t>(out.width) * bytes_per_pixel;
  out.pixels.reserve(row_bytes * out.height);
  while (cinfo.output_scanline < cinfo.output_height) {
    out.pixels.resize((static_cast<size_t>(cinfo.output_scanline) + 1) * row_bytes);
    JSAMPROW row = out.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * row_bytes;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return JpegEnd::decoded;
}

Decoded decode_jpeg(std::string_view bytes, PixelLayout layout) {
  Picture out;
  char why[JMSG_LENGTH_MAX] = {};
  uint64_t width = 0;
  uint64_t height = 0;
  const J_COLOR_SPACE space = layout == PixelLayout::rgb ? JCS_RGB : JCS_EXT_RGBA;
  switch (decode_jpeg_into(bytes, space, channels(layout), out, why, width, height)) {
    case JpegEnd::decoded: return out;
    case JpegEnd::oversized: return too_large(width, height);
    case JpegEnd::failed: break;
  }
  return unreadable(why);
}

Decoded decode_webp(std::string_view bytes, PixelLayout layout) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(data, bytes.size(), &width, &height) || width <= 0 || height <= 0)
    return unreadable("the WebP header is not valid");
  if (too_many_pixels(static_cast<uint64_t>(width), static_cast<uint64_t>(height)))
    return too_large(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
  // libwebp allocates the pixels itself and writes them only as it decodes them: a damaged file
  // that claims a large picture fails without a picture's worth of memory having been cleared for
  // it first. A picture that decodes is then copied into place.
  int decoded_width = 0;
  int decoded_height = 0;
  const std::unique_ptr<uint8_t, void (*)(void*)> decoded(
      layout == PixelLayout::rgb ? WebPDecodeRGB(data, bytes.size(), &decoded_width, &decoded_height)
                                 : WebPDecodeRGBA(data, bytes.size(), &decoded_width, &decoded_height),
      WebPFree);
  if (!decoded || decoded_width != width || decoded_height != height) return unreadable("the WebP data does not decode");
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * channels(layout);
  Picture out{static_cast<uint32_t>(width), static_cast<uint32_t>(height), {}};
  out.pixels.assign(decoded.get(), decoded.get() + size);
  return out;
}

}  // namespace

std::optional<PictureFormat> detect_picture_format(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return PictureFormat::png;
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return PictureFormat::jpeg;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return PictureFormat::webp;
  return std::nullopt;
}

std::variant<Picture, DecodeFailure> decode_picture(std::string_view bytes, PictureFormat format, PixelLayout layout) {
  switch (format) {
    case PictureFormat::png: return decode_png(bytes, layout);
    case PictureFormat::jpeg: return decode_jpeg(bytes, layout);
    case PictureFormat::webp: return decode_webp(bytes, layout);
  }
  return unreadable("unknown image format");
}

}  // namespace qm::picture_codec
