// Pictures: the three formats recognised from their bytes and decoded to RGB, the Catmull-Rom
// resize, and the pixel limit of the GGUF path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_ocr/llama_recognize.h"
#include "local_ocr/picture.h"
#include "local_ocr/support.h"
#include "picture_codec/encode.h"

namespace qm::local_ocr {
namespace {

using ::testing::StartsWith;

TEST(OcrPicture, PngAndLosslessWebpDecodeExactlyJpegClosely) {
  // Two different odd sides expose swapped dimensions and any padding left at the end of a row.
  const RgbImage image = test::pattern_image(37, 21);
  for (const std::string& bytes : {test::encode_png(image), test::encode_webp_lossless(image)}) {
    auto got = decode_picture(bytes);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->width, 37u);
    EXPECT_EQ(got->height, 21u);
    EXPECT_EQ(got->pixels, image.pixels);
  }
  RgbImage flat{16, 16, std::vector<uint8_t>(16 * 16 * 3)};
  // JPEG is lossy, so a single flat colour is used: it has no edges to blur, and a tolerance of 3
  // per channel is enough.
  for (size_t i = 0; i < flat.pixels.size(); i += 3) {
    flat.pixels[i] = 200;
    flat.pixels[i + 1] = 40;
    flat.pixels[i + 2] = 90;
  }
  auto jpeg = decode_picture(test::encode_jpeg(flat));
  ASSERT_TRUE(jpeg.ok()) << jpeg.message();
  // The sizes must agree before the loop below indexes both buffers.
  ASSERT_EQ(jpeg->pixels.size(), flat.pixels.size());
  for (size_t i = 0; i < flat.pixels.size(); ++i) EXPECT_NEAR(jpeg->pixels[i], flat.pixels[i], 3) << i;
}

TEST(OcrPicture, GreyAndAlphaPngsBecomeRgb) {
  // The arguments after the bytes are width, height and channels. One grey byte becomes three
  // equal ones, so 128 turns into 128, 128, 128.
  auto grey = decode_picture(picture_codec::test::encode_png({0, 128, 255}, 3, 1, 1));
  ASSERT_TRUE(grey.ok()) << grey.message();
  EXPECT_EQ(grey->pixels, (std::vector<uint8_t>{0, 0, 0, 128, 128, 128, 255, 255, 255}));
  // Both pixels are fully opaque, so the expected result is simply the colours without the fourth
  // byte.
  auto opaque = decode_picture(picture_codec::test::encode_png({10, 20, 30, 255, 40, 50, 60, 255}, 2, 1, 4));
  ASSERT_TRUE(opaque.ok()) << opaque.message();
  EXPECT_EQ(opaque->pixels, (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
}

TEST(OcrPicture, FormatsAreToldFromTheBytes) {
  EXPECT_EQ(detect_picture_format(std::string("\x89PNG\r\n\x1A\n", 8)).value(), PictureFormat::png);
  EXPECT_EQ(detect_picture_format("\xFF\xD8\xFF\xE0").value(), PictureFormat::jpeg);
  EXPECT_EQ(detect_picture_format("RIFF....WEBPVP8L").value(), PictureFormat::webp);
  // The WAVE entry shares the RIFF start with WebP, so the format name at byte 8 has to be checked
  // too. The empty string must be refused without reading past its end.
  for (const char* other : {"", "GIF89a", "RIFF....WAVEfmt ", "BM"})
    EXPECT_EQ(decode_picture(other).message(), "read image: unknown image format") << other;
  // Truncated files of each format fail in the decoder.
  const RgbImage image = test::pattern_image(20, 20);
  for (std::string bytes : {test::encode_png(image), test::encode_jpeg(image), test::encode_webp_lossless(image)}) {
    // Half a file still has its signature, so detection succeeds and the error carries the
    // decoder's prefix.
    bytes.resize(bytes.size() / 2);
    EXPECT_THAT(decode_picture(bytes).message(), StartsWith("decode image: "));
  }
}

TEST(OcrPicture, HugeDeclaredSizesAreRefusedBeforeAllocating) {
  // A PNG header that claims 20000 x 20000 pixels.
  std::string png = test::encode_png(test::pattern_image(2, 2));
  // PNG stores its integers with the highest byte first: 20000 is written as 00 00 4E 20.
  const auto put32 = [&png](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // The width follows the 8-byte signature, a 4-byte length and a 4-byte chunk name, at 16, and
  // the height comes right after it at 20. As RGB the claimed picture would take 1.2 billion
  // bytes.
  put32(16, 20000);
  put32(20, 20000);
  EXPECT_THAT(decode_picture(png).message(), StartsWith("decode image: "));
}

TEST(OcrPicture, CatmullRomResizeKeepsFlatColoursAndSizes) {
  RgbImage flat{50, 30, std::vector<uint8_t>(50 * 30 * 3, 0)};
  for (size_t i = 0; i < flat.pixels.size(); i += 3) {
    flat.pixels[i] = 10;
    flat.pixels[i + 1] = 128;
    flat.pixels[i + 2] = 250;
  }
  // The sizes cover halving, widening while flattening, a single pixel and enlarging. The colour
  // stays exact only if the filter weights add up to one everywhere, including at the borders.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{25, 15}, {101, 7}, {1, 1}, {200, 120}}) {
    const RgbImage out = resize_catmull_rom(flat, w, h);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    for (size_t i = 0; i < out.pixels.size(); i += 3) {
      ASSERT_EQ(out.pixels[i], 10);
      ASSERT_EQ(out.pixels[i + 1], 128);
      ASSERT_EQ(out.pixels[i + 2], 250);
    }
  }
  // A horizontal ramp stays a ramp: doubling the width keeps it increasing.
  RgbImage ramp{8, 1, {}};
  for (uint32_t x = 0; x < 8; ++x) ramp.pixels.insert(ramp.pixels.end(), {uint8_t(x * 30), 0, 0});
  const RgbImage wide = resize_catmull_rom(ramp, 16, 1);
  // Equal neighbours are allowed because rounding to bytes and the clamped ends can repeat a
  // value; a step back is not.
  for (uint32_t x = 1; x < 16; ++x) EXPECT_GE(wide.pixels[x * 3], wide.pixels[(x - 1) * 3]) << x;
}

TEST(OcrPicture, PixelLimitKeepsTheShape) {
  // Both sides shrink by the same factor, about 0.707, which keeps the ratio of 2 to 1. The next
  // line shows that a picture of 2048 x 2048 passes unchanged.
  EXPECT_EQ(fit_pixel_limit(4096, 2048, kLargestPicturePixels), (std::pair<uint32_t, uint32_t>{2896, 1448}));
  EXPECT_EQ(fit_pixel_limit(2048, 2048, kLargestPicturePixels), (std::pair<uint32_t, uint32_t>{2048, 2048}));
  // The factor is sqrt(1000 / 100000) = 0.1. The short side cannot go below one pixel, so the
  // result has 10000 pixels, more than the limit asked for.
  EXPECT_EQ(fit_pixel_limit(100000, 1, 1000), (std::pair<uint32_t, uint32_t>{10000, 1}));
  // A side that would round to nothing stays one pixel.
  EXPECT_EQ(fit_pixel_limit(5000000, 1, 4), (std::pair<uint32_t, uint32_t>{4472, 1}));
}

}  // namespace
}  // namespace qm::local_ocr
