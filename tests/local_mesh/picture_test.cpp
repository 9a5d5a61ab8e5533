// Picture preparation: the resize weights, the crop and framing rules, the cut-out of a plain
// background, the messages, and decoding from the bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <zlib.h>

#include <random>

#include "local_mesh/fixture.h"
#include "local_mesh/picture.h"
#include "picture_codec/encode.h"

namespace qm::local_mesh {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::Pointwise;

struct Picture {
  uint32_t w, h;
  std::vector<uint8_t> rgba;
  Picture(uint32_t width, uint32_t height, std::array<uint8_t, 4> fill) : w(width), h(height), rgba(size_t(width) * height * 4) {
    for (size_t i = 0; i < size_t(w) * h; ++i) std::copy(fill.begin(), fill.end(), rgba.begin() + i * 4);
  }
  void set(uint32_t x, uint32_t y, std::array<uint8_t, 4> c) { std::copy(c.begin(), c.end(), rgba.begin() + (size_t(y) * w + x) * 4); }
  void block(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, std::array<uint8_t, 4> c) {
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x) set(x, y, c);
  }
};

constexpr std::array<uint8_t, 4> kClear{0, 0, 0, 0};
constexpr std::array<uint8_t, 4> kWhite{255, 255, 255, 255};
constexpr std::array<uint8_t, 4> kRed{255, 0, 0, 255};
constexpr std::array<uint8_t, 4> kDark{20, 20, 20, 255};

TEST(PictureResize, WeightsOfATriangleFilter) {
  // Down by two: support 2, taps of 0.75, 0.75, 0.25 normalised.
  auto down = resize_weights(4, 2);
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].first, 0u);
  EXPECT_THAT(down[0].weights, Pointwise(FloatEq(), std::vector<float>{3.f / 7, 3.f / 7, 1.f / 7}));
  EXPECT_EQ(down[1].first, 1u);
  EXPECT_THAT(down[1].weights, Pointwise(FloatEq(), std::vector<float>{1.f / 7, 3.f / 7, 3.f / 7}));
  // Up by two: the edges take one source pixel, the middle ones blend 3:1.
  auto up = resize_weights(2, 4);
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(up[0].first, 0u);
  EXPECT_THAT(up[0].weights, Pointwise(FloatEq(), std::vector<float>{1.f}));
  EXPECT_THAT(up[1].weights, Pointwise(FloatEq(), std::vector<float>{0.75f, 0.25f}));
  EXPECT_THAT(up[2].weights, Pointwise(FloatEq(), std::vector<float>{0.25f, 0.75f}));
  EXPECT_EQ(up[3].first, 1u);
  EXPECT_THAT(up[3].weights, Pointwise(FloatEq(), std::vector<float>{1.f}));
  // The same size is the identity.
  auto same = resize_weights(512, 512);
  for (uint32_t i = 0; i < 512; ++i) {
    EXPECT_EQ(same[i].first, i);
    EXPECT_EQ(same[i].weights.front(), 1.0f);
    for (size_t k = 1; k < same[i].weights.size(); ++k) EXPECT_EQ(same[i].weights[k], 0.0f);
  }
  // Every table of a real framing sums to one and stays inside the source.
  for (uint32_t source : {705u, 1000u, 97u}) {
    for (const auto& tap : resize_weights(source, 512)) {
      float sum = 0;
      for (float w : tap.weights) sum += w;
      EXPECT_NEAR(sum, 1.0f, 1e-5f);
      EXPECT_LE(tap.first + tap.weights.size(), source);
    }
  }
}

TEST(PictureFraming, CropAndSquareRules) {
  struct Case {
    uint32_t box_w, box_h;  // the object's pixels
    CropBox crop;
  };
  const Case cases[] = {
      {10, 10, {5, 7, 10, 10}},  // the last column and row are part of the object
      {30, 1, {5, 7, 30, 1}},    // one pixel high
      {1, 30, {5, 7, 1, 30}},    // one pixel wide
      {2, 4, {5, 7, 2, 4}},
  };
  for (const auto& c : cases) {
    Picture p(40, 40, kClear);
    p.block(5, 7, 5 + c.box_w, 7 + c.box_h, kRed);
    EXPECT_EQ(object_crop(p.w, p.h, p.rgba), c.crop) << c.box_w << "x" << c.box_h;
  }
  // An object touching the right and bottom edges, and one filling the picture, keep their last
  // column and row.
  {
    Picture p(40, 40, kClear);
    p.block(30, 32, 40, 40, kRed);
    EXPECT_EQ(object_crop(p.w, p.h, p.rgba), (CropBox{30, 32, 10, 8}));
    Picture whole(40, 40, kRed);
    EXPECT_EQ(object_crop(whole.w, whole.h, whole.rgba), (CropBox{0, 0, 40, 40}));
    Picture corner(40, 40, kClear);
    corner.block(39, 39, 40, 40, kRed);  // one pixel in the corner is too small an object
    EXPECT_EQ(object_crop(corner.w, corner.h, corner.rgba), std::nullopt);
  }
  EXPECT_EQ(frame_crop(600, 400), (Framing{600, 0, 100, 705, 52, 53}));
  EXPECT_EQ(frame_crop(400, 600), (Framing{600, 100, 0, 705, 52, 53}));
  EXPECT_EQ(frame_crop(9, 9), (Framing{9, 0, 0, 10, 0, 1}));
  EXPECT_EQ(frame_crop(436, 1), (Framing{436, 0, 217, 512, 38, 38}));

  const auto padded = pad_rgba(std::vector<uint8_t>{1, 2, 3, 4}, 1, 1, 1, 0, 0, 2);
  EXPECT_EQ(padded, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PictureFraming, SmallestObjectIsHalfAPercent) {
  Picture p(100, 100, kClear);
  p.block(0, 0, 4, 10, kRed);  // 40 pixels: 0.4 %
  EXPECT_FALSE(object_crop(p.w, p.h, p.rgba));
  auto small = prepare_picture(p.w, p.h, p.rgba);
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(prep_error_message(small.error), "no object was found in that picture");
  p.block(0, 0, 5, 10, kRed);  // 50 pixels: 0.5 %
  EXPECT_TRUE(object_crop(p.w, p.h, p.rgba));
  EXPECT_TRUE(prepare_picture(p.w, p.h, p.rgba).ok);
}

TEST(PicturePrepare, ACutOutObjectIsFramedOnGrey) {
  // A 436-pixel red square on a transparent picture: the crop is 436 wide, the framed side 512, so
  // the resize is exact and every output pixel is either the object or the grey.
  Picture p(500, 500, kClear);
  p.block(10, 10, 446, 446, kRed);
  auto r = prepare_picture(p.w, p.h, p.rgba);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.planes.size(), 3u * 512 * 512);
  auto at = [&](int c, int y, int x) { return r.planes[(size_t(c) * 512 + y) * 512 + x]; };
  const float grey = 127.0f / 255.0f;
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(at(c, 0, 0), grey);
    EXPECT_EQ(at(c, 37, 100), grey);
    EXPECT_EQ(at(c, 474, 474), grey);
    EXPECT_EQ(at(c, 511, 511), grey);
  }
  EXPECT_EQ(at(0, 38, 38), 1.0f);
  EXPECT_EQ(at(1, 38, 38), 0.0f);
  EXPECT_EQ(at(2, 473, 473), 0.0f);
  EXPECT_EQ(at(0, 473, 473), 1.0f);
}

TEST(PicturePrepare, AnObjectWhoseSquareWouldOutgrowAPictureIsRefused) {
  // A line across a picture one pixel high: its square would be its length squared. A crop of
  // 10,001 pixels (the first pixel is clear) makes a square of more pixels than a picture may hold,
  // refused before anything is made for it, across or down.
  struct Case {
    uint32_t w, h;
    bool ok;
  };
  for (const Case& c : {Case{10'002, 1, false}, Case{1, 10'002, false}, Case{200, 300, true}}) {
    Picture p(c.w, c.h, kRed);
    p.set(0, 0, kClear);  // one clear pixel: the picture's own alpha is the mask
    auto r = prepare_picture(p.w, p.h, p.rgba);
    EXPECT_EQ(r.ok, c.ok) << c.w << " x " << c.h;
    if (!c.ok) {
      EXPECT_EQ(prep_error_message(r.error), "that picture is too large") << c.w << " x " << c.h;
    }
  }
}

TEST(PicturePrepare, TransparencyIsKeptWhateverTheBorder) {
  // A noisy opaque photo would be refused, but one half-transparent pixel makes its alpha the mask.
  std::mt19937 rng(3);
  Picture p(64, 64, kWhite);
  for (auto& b : p.rgba) b = static_cast<uint8_t>(rng());
  for (size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
  auto refused = prepare_picture(p.w, p.h, p.rgba);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(prep_error_message(refused.error),
            "the object has to be cut out first: use a picture with a transparent background, or the object on a "
            "plain, even background");
  p.rgba[3] = 200;
  const CutOut kept = cut_out(p.w, p.h, p.rgba);
  EXPECT_TRUE(kept.kept_alpha);
  EXPECT_TRUE(prepare_picture(p.w, p.h, p.rgba).ok);
}

TEST(PicturePrepare, PlainBackgroundIsRemovedFromTheBorderInwards) {
  // White sheet; a dark block with a near-white notch that touches the sheet and a near-white hole
  // enclosed by dark pixels.
  Picture p(40, 40, kWhite);
  p.block(10, 10, 30, 30, kDark);
  p.block(10, 18, 14, 22, {235, 235, 235, 255});  // notch on the left side, touching the background
  p.block(20, 18, 24, 22, {235, 235, 235, 255});  // hole
  const CutOut cut = cut_out(p.w, p.h, p.rgba);
  ASSERT_FALSE(cut.refused);
  ASSERT_FALSE(cut.kept_alpha);
  auto mask = [&](uint32_t x, uint32_t y) { return cut.mask[y * p.w + x]; };
  EXPECT_EQ(mask(0, 0), 0);
  EXPECT_EQ(mask(11, 19), 0);    // the notch is eaten
  EXPECT_EQ(mask(21, 19), 255);  // the hole stays
  EXPECT_EQ(mask(10, 10), 128);  // the object's edge is softened
  EXPECT_EQ(mask(14, 19), 128);  // next to the eaten notch
  EXPECT_EQ(mask(15, 15), 255);
  EXPECT_TRUE(prepare_picture(p.w, p.h, p.rgba).ok);

  // The same object with a border that is not 90 % one colour.
  Picture busy = p;
  for (uint32_t x = 0; x < busy.w; x += 2) busy.set(x, 0, {0, 0, 255, 255});
  for (uint32_t x = 0; x < busy.w; x += 2) busy.set(x, 39, {0, 0, 255, 255});
  EXPECT_TRUE(cut_out(busy.w, busy.h, busy.rgba).refused);
  // A fully transparent picture is cut out as if it were opaque: here it has no object at all.
  Picture clear(40, 40, kClear);
  auto none = prepare_picture(clear.w, clear.h, clear.rgba);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, PrepError::no_object);
  auto empty = prepare_picture(0, 10, {});
  EXPECT_EQ(prep_error_message(empty.error), "that picture could not be read");
}

std::string png_of(const Picture& p) { return test::png_bytes(p.w, p.h, p.rgba); }

TEST(PictureDecode, RecognisesTheFormatFromTheBytes) {
  Picture p(3, 2, kRed);
  p.set(1, 1, {1, 2, 3, 4});
  auto png = decode_picture(png_of(p));
  ASSERT_TRUE(png) << png.message();
  EXPECT_EQ(png->width, 3u);
  EXPECT_EQ(png->height, 2u);
  EXPECT_EQ(png->pixels, p.rgba);

  const std::string webp = picture_codec::test::encode_webp_lossless(p.rgba, 3, 2, 4);
  auto decoded = decode_picture(webp);
  ASSERT_TRUE(decoded) << decoded.message();
  EXPECT_EQ(decoded->pixels, p.rgba);

  const std::string message = "that picture could not be read (use a PNG, JPEG or WebP)";
  for (const std::string& bad : {std::string("GIF89a...."), std::string(), png_of(p).substr(0, 40),
                                 std::string("\xFF\xD8\xFF\xE0 not really", 15), webp.substr(0, 20)})
    EXPECT_EQ(decode_picture(bad).message(), message);
}

std::string jpeg_of(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb;
  for (uint32_t i = 0; i < w * h; ++i) rgb.insert(rgb.end(), {r, g, b});
  return picture_codec::test::encode_jpeg(rgb, w, h);
}

std::string png_chunk(const std::string& type, const std::string& data) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  const std::string body = type + data;
  const auto crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return be32(static_cast<uint32_t>(data.size())) + body + be32(crc);
}

TEST(PictureDecode, JpegIsOpaqueRgba) {
  auto decoded = decode_picture(jpeg_of(16, 8, 200, 40, 90));
  ASSERT_TRUE(decoded) << decoded.message();
  EXPECT_EQ(decoded->width, 16u);
  EXPECT_EQ(decoded->height, 8u);
  ASSERT_EQ(decoded->pixels.size(), 16u * 8 * 4);
  EXPECT_NEAR(decoded->pixels[0], 200, 3);
  EXPECT_NEAR(decoded->pixels[1], 40, 3);
  EXPECT_NEAR(decoded->pixels[2], 90, 3);
  EXPECT_EQ(decoded->pixels[3], 255);
}

TEST(PictureDecode, EnormousPicturesAreRefusedBeforeTheirPixelsAreMade) {
  // A PNG header announcing 20000 × 6000 pixels (120 million) with no pixels behind it.
  const std::string ihdr{char(0), char(0), char(0x4e), char(0x20), char(0), char(0), char(0x17), char(0x70),
                         char(8), char(6), char(0), char(0), char(0)};
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", "") +
                          png_chunk("IEND", "");
  EXPECT_EQ(decode_picture(png).message(), "that picture is too large");
  // A lossless WebP header announcing 16384 × 16384.
  std::string vp8l = "\x2f";
  const uint32_t bits = (16383u) | (16383u << 14);
  vp8l += std::string{char(bits & 0xFF), char((bits >> 8) & 0xFF), char((bits >> 16) & 0xFF), char((bits >> 24) & 0xFF)};
  vp8l += std::string(9, '\0');
  std::string webp = "RIFF";
  const uint32_t riff = static_cast<uint32_t>(4 + 8 + vp8l.size());
  webp += std::string{char(riff & 0xFF), char(riff >> 8), char(0), char(0)} + "WEBPVP8L";
  webp += std::string{char(vp8l.size()), char(0), char(0), char(0)} + vp8l;
  EXPECT_EQ(decode_picture(webp).message(), "that picture is too large");
}

}  // namespace
}  // namespace qm::local_mesh
