// Picture files from outside (PNG, JPEG, WebP): recognised and decoded to both layouts without a
// crash, and never to a buffer of another size than the picture's.
#include <cstdlib>
#include <string_view>
#include <variant>

#include "picture_codec/picture_codec.h"

using namespace qm::picture_codec;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto format = detect_picture_format(bytes);
  if (!format) return 0;
  for (PixelLayout layout : {PixelLayout::rgb, PixelLayout::rgba}) {
    auto decoded = decode_picture(bytes, *format, layout);
    if (const auto* picture = std::get_if<Picture>(&decoded)) {
      if (picture->pixels.size() != size_t{picture->width} * picture->height * static_cast<size_t>(layout)) std::abort();
    }
  }
  return 0;
}
