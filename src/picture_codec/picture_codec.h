// Pictures as files carry them: PNG, JPEG or WebP, recognised from their first bytes and decoded to
// 8-bit pixels, rows top to bottom. Callers word their own failures; the failure here says whether
// the picture was refused for its size and, for logs or detailed replies, what the decoder said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::picture_codec {

enum class PictureFormat { png, jpeg, webp };

// Bytes per pixel of the decoded picture: R, G, B (a PNG's alpha composited on black, a WebP's
// dropped) or R, G, B, A.
enum class PixelLayout { rgb = 3, rgba = 4 };

// A small file can announce an enormous picture, and everything after decoding grows with its
// area, so pictures beyond this many pixels are refused before their pixels are allocated.
inline constexpr uint64_t kMaxDecodedPixels = 100'000'000;
// A PNG is also refused when its file is too small to hold the rows its header claims (deflate
// expands at most this many times), so a small file cannot make the decoder allocate a picture's
// worth of memory before it fails.
inline constexpr uint64_t kDeflateMaxExpansion = 1032;
inline constexpr uint64_t kDeflateSlackBytes = 4096;

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * bytes per pixel
};

struct DecodeFailure {
  // The header announced more than kMaxDecodedPixels pixels.
  bool too_large = false;
  // What went wrong: the decoder's own message, or "the picture is too large (<w> x <h> pixels)".
  std::string why;
};

// The format from the first bytes, or none when it is none of the three.
std::optional<PictureFormat> detect_picture_format(std::string_view bytes);

// Decodes a picture of a known format into `layout`.
std::variant<Picture, DecodeFailure> decode_picture(std::string_view bytes, PictureFormat format, PixelLayout layout);

}  // namespace qm::picture_codec
