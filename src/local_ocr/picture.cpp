/*
 * Turns encoded picture bytes into 8-bit RGB and resamples them with a separable cubic filter.
 * Decoding first identifies the format, then passes it to the codec, and each step reports failure
 * with its own message prefix. Resizing builds one weight table per axis, then runs a row pass and
 * a column pass joined by a float picture, so rounding to bytes happens once, in the second pass.
 * The pixel limit is plain arithmetic on the two sides and touches no pixels.
 */
#include "local_ocr/picture.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

namespace qm::local_ocr {

namespace {

// Catmull-Rom: the cubic convolution kernel with a = -0.5.
double catmull_rom(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  // The kernel is 1 at distance 0, 0.5625 at 0.5 and 0 at 1. Between 1 and 2 it is negative,
  // -0.0625 at 1.5, so a weighted sum can land outside the range of its inputs.
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// For each output position along one axis: the first source index and the normalised weights.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<double> weights;  // `stride` per output position
  size_t stride = 0;
};

// Output pixel centres are mapped back to source coordinates, and the source pixels within
// `support` of each get a weight. Shrinking 4 to 2 gives scale 2 and support 4: output 0 is
// centred at 1.0 and takes source pixels 0 to 3 at kernel distances 0.25, 0.25, 0.75 and 1.25.
// `out` must not be zero, since it divides.
Taps make_taps(uint32_t in, uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  // Enlarging has a scale below 1, but the kernel must still reach two source pixels each way, so
  // it is widened only for shrinking.
  const double filter_scale = std::max(scale, 1.0);
  const double support = 2.0 * filter_scale;
  Taps taps;
  // Upper bound on the taps of one output pixel, giving all rows of the weight table the same
  // length: 5 when enlarging, 9 when halving.
  taps.stride = static_cast<size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out);
  taps.count.resize(out);
  taps.weights.assign(static_cast<size_t>(out) * taps.stride, 0.0);
  for (uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    const auto lo = static_cast<int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    const auto hi = static_cast<int64_t>(std::min<double>(in, std::floor(center + support + 0.5)));
    const auto n = static_cast<size_t>(std::max<int64_t>(hi - lo, 0));
    double* w = &taps.weights[static_cast<size_t>(o) * taps.stride];
    double total = 0.0;
    for (size_t i = 0; i < n && i < taps.stride; ++i) {
      w[i] = catmull_rom((static_cast<double>(lo) + static_cast<double>(i) + 0.5 - center) / filter_scale);
      total += w[i];
    }
    // Taps cut off at the borders leave a sum other than 1. Dividing by it keeps a flat area at
    // its own value right up to the edge.
    if (total != 0.0)
      for (size_t i = 0; i < n && i < taps.stride; ++i) w[i] /= total;
    taps.first[o] = static_cast<uint32_t>(lo);
    taps.count[o] = static_cast<uint32_t>(std::min(n, taps.stride));
  }
  return taps;
}

// The overload chosen by the output type decides the rounding: the float picture between the
// passes keeps fractions and values outside 0 to 255.
void store(float& out, double v) { out = static_cast<float>(v); }
// Negative weights can push a sum below 0 or above 255. Without the clamp the cast would wrap,
// turning 260 into 4.
void store(uint8_t& out, double v) { out = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Each of `rows` rows of `in_width` RGB pixels resampled to `out_width` pixels.
template <typename In, typename Out>
void resample_rows(const In* in, uint32_t rows, uint32_t in_width, Out* out, uint32_t out_width, const Taps& taps) {
  for (uint32_t y = 0; y < rows; ++y) {
    const In* row = in + static_cast<size_t>(y) * in_width * 3;
    for (uint32_t x = 0; x < out_width; ++x) {
      const double* w = &taps.weights[static_cast<size_t>(x) * taps.stride];
      double acc[3] = {0, 0, 0};
      for (uint32_t i = 0; i < taps.count[x]; ++i) {
        const In* px = row + static_cast<size_t>(taps.first[x] + i) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += w[i] * px[c];
      }
      Out* px = out + (static_cast<size_t>(y) * out_width + x) * 3;
      for (int c = 0; c < 3; ++c) store(px[c], acc[c]);
    }
  }
}

// Each column of a picture `width` pixels wide resampled to `out_height` pixels.
template <typename In, typename Out>
void resample_columns(const In* in, uint32_t width, Out* out, uint32_t out_height, const Taps& taps) {
  for (uint32_t y = 0; y < out_height; ++y) {
    const double* w = &taps.weights[static_cast<size_t>(y) * taps.stride];
    for (uint32_t x = 0; x < width; ++x) {
      double acc[3] = {0, 0, 0};
      for (uint32_t i = 0; i < taps.count[y]; ++i) {
        const In* px = in + (static_cast<size_t>(taps.first[y] + i) * width + x) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += w[i] * px[c];
      }
      Out* px = out + (static_cast<size_t>(y) * width + x) * 3;
      for (int c = 0; c < 3; ++c) store(px[c], acc[c]);
    }
  }
}

}  // namespace

Result<PictureFormat> detect_picture_format(std::string_view bytes) {
  if (auto format = picture_codec::detect_picture_format(bytes)) return *format;
  return fail("unknown image format");
}

Result<RgbImage> decode_picture(std::string_view bytes) {
  auto format = detect_picture_format(bytes);
  if (!format) return fail("read image: " + format.message());
  // The resampling passes step three values per pixel, so they depend on the RGB layout asked for
  // here.
  auto decoded = picture_codec::decode_picture(bytes, *format, picture_codec::PixelLayout::rgb);
  if (auto* failure = std::get_if<picture_codec::DecodeFailure>(&decoded)) return fail("decode image: " + failure->why);
  auto& picture = std::get<picture_codec::Picture>(decoded);
  if (picture.width == 0 || picture.height == 0) return fail("decode image: the picture has no pixels");
  return RgbImage{picture.width, picture.height, std::move(picture.pixels)};
}

RgbImage resize_catmull_rom(const RgbImage& image, uint32_t width, uint32_t height) {
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  if (width == image.width && height == image.height) return image;
  const Taps across = make_taps(image.width, width);
  const Taps down = make_taps(image.height, height);
  RgbImage out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  // The two passes in the order whose intermediate picture is the smaller one; it stays unrounded.
  if (static_cast<uint64_t>(image.height) * width <= static_cast<uint64_t>(height) * image.width) {
    // Going from 1000 x 500 to 100 x 400, rows first needs 500 * 100 = 50,000 pixels in between,
    // while columns first would need 400 * 1000 = 400,000.
    std::vector<float> mid(static_cast<size_t>(image.height) * width * 3);
    resample_rows(image.pixels.data(), image.height, image.width, mid.data(), width, across);
    resample_columns(mid.data(), width, out.pixels.data(), height, down);
  } else {
    std::vector<float> mid(static_cast<size_t>(height) * image.width * 3);
    resample_columns(image.pixels.data(), image.width, mid.data(), height, down);
    resample_rows(mid.data(), height, image.width, out.pixels.data(), width, across);
  }
  return out;
}

std::pair<uint32_t, uint32_t> fit_pixel_limit(uint32_t width, uint32_t height, uint64_t max_pixels) {
  // Widened before multiplying, because the product of two 32-bit sides can exceed 32 bits.
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (pixels <= max_pixels) return {width, height};
  const double factor = std::sqrt(static_cast<double>(max_pixels) / static_cast<double>(pixels));
  // Rounding down keeps the scaled product from passing the limit: 1000 x 1000 with a limit of
  // 500,000 gives 707 x 707, which is 499,849.
  const auto w = static_cast<uint32_t>(std::floor(width * factor));
  const auto h = static_cast<uint32_t>(std::floor(height * factor));
  return {std::max<uint32_t>(w, 1), std::max<uint32_t>(h, 1)};
}

}  // namespace qm::local_ocr
