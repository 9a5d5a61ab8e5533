/*
 * Turns picture bytes into RGBA pixels, and RGBA pixels into three square float planes with the
 * object centred on grey. decode_picture does the first step alone; prepare_picture does the
 * second and runs the other helpers in a fixed order: find the object's alpha, crop to it, pad to
 * a square with a margin, blend on grey, resize. Alpha decides the crop and the blend, so it has
 * to be settled first. A picture can be turned down at several of these steps, and the reason
 * travels back as a PrepError in the result. Nothing is kept between calls.
 */
#include "local_mesh/picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace qm::local_mesh {

namespace {

// Tolerances are per channel and inclusive: around a background value of 200, this one accepts 176
// to 224.
constexpr int kBorderTolerance = 24;
// Wider than the border tolerance, so every border pixel that counted as background is also
// removed by the flood.
constexpr int kFloodTolerance = 32;
// Not zero, so object_crop still counts softened pixels as part of the object.
constexpr uint8_t kEdgeAlpha = 128;

using Rgb = std::array<uint8_t, 3>;

Rgb picture_rgb(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y) {
  const size_t at = (static_cast<size_t>(y) * width + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2]};
}

// The median of one channel: the element at count / 2 after sorting (the upper middle one for an
// even count).
uint8_t border_median(const std::vector<Rgb>& colours, size_t channel) {
  // Needs at least one colour, since the last line indexes the sorted values. Unlike a mean, the
  // median is not shifted by a few object pixels that reach the border.
  std::vector<uint8_t> values;
  values.reserve(colours.size());
  for (const auto& c : colours) values.push_back(c[channel]);
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool near_colour(const Rgb& reference, const Rgb& colour, int tolerance) {
  for (size_t c = 0; c < 3; ++c)
    if (std::abs(int(reference[c]) - int(colour[c])) > tolerance) return false;
  return true;
}

}  // namespace

// A value outside the four cases falls through to the same text as unreadable.
std::string prep_error_message(PrepError kind) {
  switch (kind) {
    case PrepError::unreadable:
      return "that picture could not be read";
    case PrepError::not_cut_out:
      return "the object has to be cut out first: use a picture with a transparent background, or the object on a "
             "plain, even background";
    case PrepError::no_object:
      return "no object was found in that picture";
    case PrepError::too_large:
      return "that picture is too large";
  }
  return "that picture could not be read";
}

// Decides where the object's alpha comes from. Mixed alpha is kept as it is; a picture that is
// fully opaque or fully clear carries no outline, so its colours are used instead. The mask is
// filled only when neither kept_alpha nor refused is set. Width and height must not be zero,
// because h - 1 and w - 1 would wrap.
CutOut cut_out(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  CutOut out;
  const size_t count = static_cast<size_t>(w) * h;
  bool all_opaque = true, all_clear = true;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t a = rgba[i * 4 + 3];
    all_opaque = all_opaque && a == 255;
    all_clear = all_clear && a == 0;
  }
  if (!all_opaque && !all_clear) {
    out.kept_alpha = true;
    return out;
  }

  std::vector<Rgb> border;
  for (uint32_t x = 0; x < w; ++x) {
    border.push_back(picture_rgb(rgba, w, x, 0));
    border.push_back(picture_rgb(rgba, w, x, h - 1));
  }
  // Starts at 1 and stops before the last row because the loop above has already taken the
  // corners.
  for (uint32_t y = 1; y + 1 < h; ++y) {
    border.push_back(picture_rgb(rgba, w, 0, y));
    border.push_back(picture_rgb(rgba, w, w - 1, y));
  }
  const Rgb background{border_median(border, 0), border_median(border, 1), border_median(border, 2)};
  size_t agreeing = 0;
  for (const auto& c : border)
    if (near_colour(background, c, kBorderTolerance)) ++agreeing;
  // At least 90 % of the border must match, in whole numbers: a 100 × 100 picture has 396 border
  // samples and needs 357 of them.
  if (agreeing * 100 < border.size() * 90) {
    out.refused = true;
    return out;
  }

  std::vector<uint8_t> mask(count, 255);
  std::vector<std::pair<uint32_t, uint32_t>> stack;
  // Clearing the mask before pushing also marks the pixel as visited, so none is pushed twice and
  // the loop below ends. Each pixel is compared with the background colour, not with its
  // neighbour, so the flood can't creep along a slow gradient.
  auto flood_step = [&](uint32_t x, uint32_t y) {
    const size_t at = static_cast<size_t>(y) * w + x;
    if (mask[at] == 255 && near_colour(background, picture_rgb(rgba, w, x, y), kFloodTolerance)) {
      mask[at] = 0;
      stack.emplace_back(x, y);
    }
  };
  // Seeds come only from the picture's edge: a background-coloured area fully enclosed by the
  // object stays opaque.
  for (uint32_t x = 0; x < w; ++x) {
    flood_step(x, 0);
    flood_step(x, h - 1);
  }
  for (uint32_t y = 0; y < h; ++y) {
    flood_step(0, y);
    flood_step(w - 1, y);
  }
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    if (x > 0) flood_step(x - 1, y);
    if (x + 1 < w) flood_step(x + 1, y);
    if (y > 0) flood_step(x, y - 1);
    if (y + 1 < h) flood_step(x, y + 1);
  }
  // Soften the edge: object pixels that touch the removed background become half transparent.
  std::vector<uint8_t> soft = mask;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const size_t at = static_cast<size_t>(y) * w + x;
      if (mask[at] != 255) continue;
      const bool touches = (x > 0 && mask[at - 1] == 0) || (x + 1 < w && mask[at + 1] == 0) ||
                           (y > 0 && mask[at - w] == 0) || (y + 1 < h && mask[at + w] == 0);
      if (touches) soft[at] = kEdgeAlpha;
    }
  }
  out.mask = std::move(soft);
  return out;
}

// The added border is all zeros, so it is fully transparent and turns grey when blended.
std::vector<uint8_t> pad_rgba(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, uint32_t top,
                              uint32_t bottom, uint32_t left, uint32_t right) {
  const size_t out_w = static_cast<size_t>(width) + left + right;
  const size_t out_h = static_cast<size_t>(height) + top + bottom;
  std::vector<uint8_t> out(out_w * out_h * 4, 0);
  for (uint32_t y = 0; y < height; ++y)
    std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * width * 4), width * 4,
                out.begin() + static_cast<std::ptrdiff_t>(((y + top) * out_w + left) * 4));
  return out;
}

// Triangle filter weights for one axis. When shrinking, the triangle widens by the scale so that
// every source pixel contributes; when enlarging, it keeps a reach of one source pixel.
std::vector<ResizeTap> resize_weights(uint32_t source, uint32_t target) {
  const float scale = static_cast<float>(source) / static_cast<float>(target);
  const float support = std::max(scale, 1.0f);
  const float inverse = scale >= 1.0f ? 1.0f / scale : 1.0f;
  std::vector<ResizeTap> taps(target);
  for (uint32_t i = 0; i < target; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * scale;
    // The range from first up to but not including end is clipped to the source, so outputs near
    // an edge get fewer taps.
    const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::floor(centre - support + 0.5f)));
    const int64_t end = std::min<int64_t>(source, static_cast<int64_t>(std::floor(centre + support + 0.5f)));
    auto& tap = taps[i];
    tap.first = static_cast<uint32_t>(first);
    float sum = 0.0f;
    for (int64_t j = first; j < end; ++j) {
      const float w = std::max(0.0f, 1.0f - std::fabs((static_cast<float>(j) - centre + 0.5f) * inverse));
      tap.weights.push_back(w);
      sum += w;
    }
    // Dividing by the sum keeps brightness even where taps were clipped. For 4 to 2, output 0 has
    // centre 1 and raw weights 0.75, 0.75, 0.25, which become 3/7, 3/7, 1/7.
    if (sum > 0.0f)
      for (float& w : tap.weights) w /= sum;
  }
  return taps;
}

std::optional<CropBox> object_crop(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  size_t count = 0;
  uint32_t min_x = w, min_y = h, max_x = 0, max_y = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (rgba[(static_cast<size_t>(y) * w + x) * 4 + 3] == 0) continue;
      ++count;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  // Less than half a percent of the picture counts as no object: in 512 × 512, 1310 pixels are too
  // few and 1311 are enough.
  if (count == 0 || count * 200 < static_cast<size_t>(w) * h) return std::nullopt;
  // The box is inclusive on every side: the last object column and row belong to the crop.
  return CropBox{min_x, min_y, max_x - min_x + 1, max_y - min_y + 1};
}

// The longer side of the crop takes about 85 % of the final side. A 100 × 60 crop gives square
// 100, top 20, side 117, margin 8 and rest 9; rest takes the odd pixel so that the parts add up to
// side.
Framing frame_crop(uint32_t cw, uint32_t ch) {
  Framing f;
  f.square = std::max(cw, ch);
  f.left = (f.square - cw) / 2;
  f.top = (f.square - ch) / 2;
  f.side = static_cast<uint32_t>(static_cast<float>(f.square) / 0.85f);
  f.margin = (f.side - f.square) / 2;
  f.rest = f.side - f.square - f.margin;
  return f;
}

PrepResult prepare_picture(uint32_t w, uint32_t h, const std::vector<uint8_t>& input) {
  PrepResult result;
  if (w == 0 || h == 0 || input.size() != static_cast<size_t>(w) * h * 4) {
    result.error = PrepError::unreadable;
    return result;
  }
  std::vector<uint8_t> rgba = input;
  CutOut cut = cut_out(w, h, rgba);
  if (cut.refused) {
    result.error = PrepError::not_cut_out;
    return result;
  }
  if (!cut.kept_alpha)
    for (size_t i = 0; i < cut.mask.size(); ++i) rgba[i * 4 + 3] = cut.mask[i];

  const auto box = object_crop(w, h, rgba);
  if (!box) {
    result.error = PrepError::no_object;
    return result;
  }
  const uint32_t cw = box->width, ch = box->height;
  // The squares below grow with the square of the crop's longer side, not with the picture: a line
  // 100 M pixels long would ask for 10^16 of them. The square may hold what a picture may.
  const uint64_t longer = std::max(cw, ch);
  if (longer * longer > picture_codec::kMaxDecodedPixels) {
    result.error = PrepError::too_large;
    return result;
  }
  std::vector<uint8_t> crop(static_cast<size_t>(cw) * ch * 4);
  for (uint32_t y = 0; y < ch; ++y)
    std::copy_n(rgba.begin() + static_cast<std::ptrdiff_t>(((static_cast<size_t>(box->y) + y) * w + box->x) * 4),
                cw * 4, crop.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * cw * 4));
  rgba = {};

  const Framing f = frame_crop(cw, ch);
  std::vector<uint8_t> square =
      pad_rgba(crop, cw, ch, f.top, f.square - ch - f.top, f.left, f.square - cw - f.left);
  crop = {};
  const uint32_t s = f.side;
  std::vector<uint8_t> framed = pad_rgba(square, f.square, f.square, f.margin, f.rest, f.margin, f.rest);
  square = {};

  // On grey: each channel rounded down to a whole byte, as a picture file would hold it.
  auto composite = [&](size_t pixel, size_t channel) -> float {
    // Alpha 128 with channel 200 gives 163.89, stored as 163 / 255; a clear pixel gives 127 / 255
    // whatever its colour. Blending before the resize keeps hidden colours of clear pixels from
    // bleeding into the object's edge.
    const float a = static_cast<float>(framed[pixel * 4 + 3]) / 255.0f;
    const float c = static_cast<float>(framed[pixel * 4 + channel]);
    float v = 255.0f * (a * c / 255.0f + (1.0f - a) * 0.5f);
    v = std::clamp(v, 0.0f, 255.0f);
    return static_cast<float>(static_cast<uint8_t>(v)) / 255.0f;
  };

  // The framed picture is square, so one set of taps serves both passes.
  const auto taps = resize_weights(s, kPictureSide);
  const size_t side = kPictureSide;
  // Horizontal pass: s rows × 512 columns × 3.
  std::vector<float> rows(static_cast<size_t>(s) * side * 3);
  // Holds one blended source row, so each pixel is blended once and not again for every tap that
  // reads it.
  std::vector<float> line(static_cast<size_t>(s) * 3);
  for (uint32_t y = 0; y < s; ++y) {
    for (uint32_t x = 0; x < s; ++x)
      for (size_t c = 0; c < 3; ++c) line[x * 3 + c] = composite(static_cast<size_t>(y) * s + x, c);
    for (size_t o = 0; o < side; ++o) {
      const auto& tap = taps[o];
      for (size_t c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (size_t k = 0; k < tap.weights.size(); ++k) sum += tap.weights[k] * line[(tap.first + k) * 3 + c];
        rows[(static_cast<size_t>(y) * side + o) * 3 + c] = sum;
      }
    }
  }
  framed = {};
  // Vertical pass, written channel-major.
  result.planes.assign(3 * side * side, 0.0f);
  for (size_t o = 0; o < side; ++o) {
    const auto& tap = taps[o];
    for (size_t x = 0; x < side; ++x) {
      for (size_t c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (size_t k = 0; k < tap.weights.size(); ++k) sum += tap.weights[k] * rows[((tap.first + k) * side + x) * 3 + c];
        // Plane first, then row o, then column x, whereas rows keeps the three channels of a pixel
        // together.
        result.planes[(c * side + o) * side + x] = sum;
      }
    }
  }
  result.ok = true;
  return result;
}

// The format is detected from the bytes themselves. Only a size failure gets its own message; an
// unknown format and other decoding failures share one.
Result<Rgba8> decode_picture(std::string_view bytes) {
  const auto unreadable = [] { return fail("that picture could not be read (use a PNG, JPEG or WebP)"); };
  const auto format = picture_codec::detect_picture_format(bytes);
  if (!format) return unreadable();
  auto decoded = picture_codec::decode_picture(bytes, *format, picture_codec::PixelLayout::rgba);
  if (auto* failure = std::get_if<picture_codec::DecodeFailure>(&decoded))
    return failure->too_large ? fail("that picture is too large") : unreadable();
  return std::move(std::get<Rgba8>(decoded));
}

}  // namespace qm::local_mesh
