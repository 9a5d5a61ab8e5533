// Picture preparation for the image-to-3D network: the object is isolated (its own transparency, or
// a plain background removed here), cropped to its box, framed in a square so that it spans 85 % of
// the side, laid on grey and resized to the network's 512 × 512 input. Plain pixel arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "picture_codec/picture_codec.h"

namespace qm::local_mesh {

inline constexpr int kPictureSide = 512;

// too_large: the object's square would hold more pixels than a picture may (a long, thin object
// would be framed in a square far larger than the picture itself).
enum class PrepError { unreadable, not_cut_out, no_object, too_large };
std::string prep_error_message(PrepError kind);

// RGBA bytes, row-major, 4 per pixel.
using Rgba8 = picture_codec::Picture;

// 3 × 512 × 512 floats, channel-major (all R, then G, then B), each 0 … 1.
using PreparedPicture = std::vector<float>;

struct PrepResult {
  bool ok = false;
  PrepError error = PrepError::unreadable;
  PreparedPicture planes;
};

PrepResult prepare_picture(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

// The steps, for tests.
// The mask made from the picture (steps 2 to 5): nullopt when the picture's own alpha is kept;
// otherwise the new alpha per pixel (0, 128 or 255), or the "not cut out" failure.
struct CutOut {
  bool refused = false;           // the border is not a plain colour
  bool kept_alpha = false;        // the picture's own alpha is the mask
  std::vector<uint8_t> mask;      // one byte per pixel when neither of the above
};
CutOut cut_out(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

// The object's crop: the box of the pixels that are not fully transparent, all of them included.
// Nullopt when there is no object or it covers less than 0.5 % of the picture.
struct CropBox {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CropBox&) const = default;
};
std::optional<CropBox> object_crop(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

// The square around a crop (side S, the crop centred) and the framed square around that (side s =
// S / 0.85 truncated, `margin` on the left and top, `rest` on the right and bottom).
struct Framing {
  uint32_t square = 0, left = 0, top = 0;
  uint32_t side = 0, margin = 0, rest = 0;
  bool operator==(const Framing&) const = default;
};
Framing frame_crop(uint32_t crop_width, uint32_t crop_height);

// A larger RGBA buffer with the picture copied in and transparent black around it.
std::vector<uint8_t> pad_rgba(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, uint32_t top,
                              uint32_t bottom, uint32_t left, uint32_t right);

// For each output position, the first source index and its normalised weights (triangle filter).
struct ResizeTap {
  uint32_t first = 0;
  std::vector<float> weights;
};
std::vector<ResizeTap> resize_weights(uint32_t source, uint32_t target);

// Decodes PNG, JPEG or WebP bytes (the format is recognised from the bytes) into RGBA: "that
// picture could not be read (use a PNG, JPEG or WebP)" or "that picture is too large" when not.
Result<Rgba8> decode_picture(std::string_view bytes);

}  // namespace qm::local_mesh
