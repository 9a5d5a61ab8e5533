// Decoding each format into both layouts, the size refusal before any pixels are made, and the
// failures of damaged files.
#include "picture_codec/picture_codec.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <string_view>
#include <vector>

#include "picture_codec/encode.h"

namespace qm::picture_codec {
namespace {

// 2 x 2 RGBA: red, green half-transparent, fully transparent white, opaque grey.
const std::vector<uint8_t> kRgba = {255, 0, 0, 255, 0, 255, 0, 128, 255, 255, 255, 0, 90, 90, 90, 255};

std::string png_of(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  return test::encode_png(rgba, width, height, 4);
}

std::string webp_of(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  return test::encode_webp_lossless(rgba, width, height, 4);
}

// A flat-coloured JPEG (so the lossy coding leaves the colour within a step or two).
std::string jpeg_of(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb;
  for (uint32_t i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
  return test::encode_jpeg(rgb, width, height);
}

// The CRC of PNG chunks (the zlib polynomial, bit by bit).
uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

Picture decoded(const std::string& bytes, PixelLayout layout) {
  const auto format = detect_picture_format(bytes);
  EXPECT_TRUE(format.has_value());
  auto result = decode_picture(bytes, format.value_or(PictureFormat::png), layout);
  if (auto* failure = std::get_if<DecodeFailure>(&result)) {
    ADD_FAILURE() << failure->why;
    return {};
  }
  return std::get<Picture>(std::move(result));
}

DecodeFailure failure_of(const std::string& bytes, PictureFormat format) {
  auto result = decode_picture(bytes, format, PixelLayout::rgba);
  if (auto* failure = std::get_if<DecodeFailure>(&result)) return *failure;
  ADD_FAILURE() << "decoded";
  return {};
}

TEST(PictureCodec, RecognisesTheFormatFromTheFirstBytes) {
  EXPECT_EQ(detect_picture_format(std::string("\x89PNG\r\n\x1A\n", 8)), PictureFormat::png);
  EXPECT_EQ(detect_picture_format("\xFF\xD8\xFF\xE0"), PictureFormat::jpeg);
  EXPECT_EQ(detect_picture_format("RIFF....WEBPVP8L"), PictureFormat::webp);
  for (const char* other : {"", "GIF89a", "\x89PNG", "\xFF\xD8", "RIFF....WAVEfmt ", "RIFF....WEB"})
    EXPECT_FALSE(detect_picture_format(other).has_value()) << other;
}

TEST(PictureCodec, LosslessFormatsKeepEveryChannelInRgba) {
  for (const std::string& bytes : {png_of(kRgba, 2, 2), webp_of(kRgba, 2, 2)}) {
    const Picture picture = decoded(bytes, PixelLayout::rgba);
    EXPECT_EQ(picture.width, 2u);
    EXPECT_EQ(picture.height, 2u);
    ASSERT_EQ(picture.pixels.size(), kRgba.size());
    // The colour under a fully transparent pixel is not kept by every encoder; its alpha is.
    for (size_t i = 0; i < kRgba.size(); ++i) {
      const bool hidden_colour = i % 4 != 3 && kRgba[i / 4 * 4 + 3] == 0;
      if (!hidden_colour) {
        EXPECT_EQ(picture.pixels[i], kRgba[i]) << i;
      }
    }
  }
}

TEST(PictureCodec, RgbOfOpaquePixelsIsTheirColour) {
  for (const std::string& bytes : {png_of(kRgba, 2, 2), webp_of(kRgba, 2, 2)}) {
    const Picture picture = decoded(bytes, PixelLayout::rgb);
    ASSERT_EQ(picture.pixels.size(), 2u * 2 * 3);
    EXPECT_EQ(std::vector<uint8_t>(picture.pixels.begin(), picture.pixels.begin() + 3),
              (std::vector<uint8_t>{255, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(picture.pixels.begin() + 9, picture.pixels.end()),
              (std::vector<uint8_t>{90, 90, 90}));
  }
  // A PNG's transparency is composited on black.
  const Picture png = decoded(png_of(kRgba, 2, 2), PixelLayout::rgb);
  EXPECT_EQ(std::vector<uint8_t>(png.pixels.begin() + 6, png.pixels.begin() + 9), (std::vector<uint8_t>{0, 0, 0}));
}

TEST(PictureCodec, JpegDecodesToBothLayouts) {
  const std::string jpeg = jpeg_of(16, 8, 200, 40, 90);
  for (PixelLayout layout : {PixelLayout::rgb, PixelLayout::rgba}) {
    const auto channels = static_cast<size_t>(layout);
    const Picture picture = decoded(jpeg, layout);
    EXPECT_EQ(picture.width, 16u);
    EXPECT_EQ(picture.height, 8u);
    ASSERT_EQ(picture.pixels.size(), 16u * 8 * channels);
    EXPECT_NEAR(picture.pixels[0], 200, 3);
    EXPECT_NEAR(picture.pixels[1], 40, 3);
    EXPECT_NEAR(picture.pixels[2], 90, 3);
    if (layout == PixelLayout::rgba) {
      EXPECT_EQ(picture.pixels[3], 255);
    }
  }
}

TEST(PictureCodec, HeadersAnnouncingTooManyPixelsAreRefused) {
  // A real 1 x 1 file of each format with its header's size rewritten to 20000 x 6000 (PNG, JPEG)
  // or 16384 x 16384 (WebP); no pixels could be behind it.
  std::string png = png_of({1, 2, 3, 255}, 1, 1);
  const std::string png_size{char(0), char(0), char(0x4e), char(0x20), char(0), char(0), char(0x17), char(0x70)};
  png.replace(16, 8, png_size);  // IHDR width and height
  const uint32_t crc = crc32(std::string_view(png).substr(12, 17));  // over "IHDR" and its 13 bytes
  png.replace(29, 4, std::string{char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)});
  std::string jpeg = jpeg_of(1, 1, 1, 2, 3);
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg.replace(sof + 5, 4, std::string{char(0x17), char(0x70), char(0x4e), char(0x20)});  // height, width
  std::string webp = webp_of({1, 2, 3, 255}, 1, 1);
  const uint32_t bits = 16383u | (16383u << 14) | (static_cast<uint8_t>(webp[24]) & 0xF0u) << 24;
  webp.replace(21, 4, std::string{char(bits & 0xFF), char((bits >> 8) & 0xFF), char((bits >> 16) & 0xFF),
                                  char((bits >> 24) & 0xFF)});

  struct Case {
    std::string bytes;
    PictureFormat format;
    std::string why;
  };
  for (const Case& c : {Case{png, PictureFormat::png, "the picture is too large (20000 x 6000 pixels)"},
                        Case{jpeg, PictureFormat::jpeg, "the picture is too large (20000 x 6000 pixels)"},
                        Case{webp, PictureFormat::webp, "the picture is too large (16384 x 16384 pixels)"}}) {
    const DecodeFailure failure = failure_of(c.bytes, c.format);
    EXPECT_TRUE(failure.too_large) << failure.why;
    EXPECT_EQ(failure.why, c.why);
  }
}

// A PNG's header rewritten to another size (its check recomputed).
std::string png_claiming(std::string png, uint32_t width, uint32_t height) {
  const auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  png.replace(16, 8, be32(width) + be32(height));
  png.replace(29, 4, be32(crc32(std::string_view(png).substr(12, 17))));
  return png;
}

TEST(PictureCodec, ASmallPngClaimingAPictureItCannotHoldIsRefusedBeforeItsPixelsAreMade) {
  const std::string tiny = png_of({1, 2, 3, 255}, 1, 1);
  // Under the pixel bound, but no 1 KB file holds that many rows: refused, with nothing allocated.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{65535, 65535}, {9000, 9000}, {1, 300000}}) {
    const DecodeFailure failure = failure_of(png_claiming(tiny, w, h), PictureFormat::png);
    EXPECT_TRUE(failure.too_large) << w << " x " << h << ": " << failure.why;
  }
  // A large picture that compresses well is still a picture.
  const std::vector<uint8_t> black(2000u * 2000u * 4u, 0);
  const std::string big = png_of(black, 2000, 2000);
  ASSERT_LT(big.size(), 100000u);
  const auto decoded = decode_picture(big, PictureFormat::png, PixelLayout::rgba);
  ASSERT_TRUE(std::holds_alternative<Picture>(decoded));
  EXPECT_EQ(std::get<Picture>(decoded).width, 2000u);
}

// The peak resident memory of this process, in bytes.
uint64_t peak_resident_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// A lossless WebP whose header claims `width` x `height` pixels, over the data of a 2 x 2 picture.
std::string webp_claiming(std::string webp, uint32_t width, uint32_t height) {
  // After "RIFF", the size, "WEBP", "VP8L", the chunk size and the 0x2F signature: 14 bits of
  // width - 1, 14 of height - 1, then the alpha bit and the version, little-endian.
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= uint32_t{static_cast<uint8_t>(webp[21 + i])} << (8 * i);
  bits = (bits & 0xF0000000u) | (width - 1) | ((height - 1) << 14);
  for (int i = 0; i < 4; ++i) webp[21 + i] = static_cast<char>(bits >> (8 * i));
  return webp;
}

TEST(PictureCodec, ASmallDamagedWebpClaimingALargePictureFailsWithoutItsPixelsBeingMade) {
  const std::string webp = webp_claiming(webp_of(kRgba, 2, 2), 9000, 9000);
  ASSERT_EQ(webp.substr(12, 4), "VP8L");
  const uint64_t before = peak_resident_bytes();
  for (PixelLayout layout : {PixelLayout::rgb, PixelLayout::rgba}) {
    auto result = decode_picture(webp, PictureFormat::webp, layout);
    ASSERT_TRUE(std::holds_alternative<DecodeFailure>(result));
    EXPECT_EQ(std::get<DecodeFailure>(result).why, "the WebP data does not decode");
  }
  // 81 million pixels would take 243 MB as RGB; the failure touched next to nothing.
  EXPECT_LT(peak_resident_bytes() - before, uint64_t{64} << 20);
}

TEST(PictureCodec, ACutShortJpegClaimingALargePictureFailsWithoutItsPixelsBeingMade) {
  std::string jpeg = jpeg_of(16, 8, 1, 2, 3);
  // The frame header (SOF0): marker, length, precision, then height and width, big-endian.
  const size_t frame = jpeg.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  jpeg.replace(frame + 5, 4, std::string{char(9000 >> 8), char(9000 & 0xFF), char(9000 >> 8), char(9000 & 0xFF)});
  const size_t scan = jpeg.find("\xFF\xDA");
  ASSERT_NE(scan, std::string::npos);
  jpeg.resize(scan + 20);
  const uint64_t before = peak_resident_bytes();
  for (PixelLayout layout : {PixelLayout::rgb, PixelLayout::rgba}) {
    auto result = decode_picture(jpeg, PictureFormat::jpeg, layout);
    ASSERT_TRUE(std::holds_alternative<DecodeFailure>(result));
    EXPECT_FALSE(std::get<DecodeFailure>(result).too_large);
  }
  EXPECT_LT(peak_resident_bytes() - before, uint64_t{64} << 20);
  // The whole file still decodes.
  EXPECT_EQ(decoded(jpeg_of(16, 8, 1, 2, 3), PixelLayout::rgb).pixels.size(), 16u * 8u * 3u);
}

TEST(PictureCodec, DamagedFilesFailWithTheDecodersReason) {
  const std::string png = png_of(kRgba, 2, 2);
  const std::string jpeg = jpeg_of(16, 8, 1, 2, 3);
  const std::string webp = webp_of(kRgba, 2, 2);
  struct Case {
    std::string bytes;
    PictureFormat format;
  };
  for (const Case& c : {Case{png.substr(0, 40), PictureFormat::png}, Case{"\x89PNG\r\n\x1A\n", PictureFormat::png},
                        Case{jpeg.substr(0, 20), PictureFormat::jpeg}, Case{"\xFF\xD8\xFF", PictureFormat::jpeg},
                        Case{webp.substr(0, 20), PictureFormat::webp}, Case{"RIFF....WEBP", PictureFormat::webp}}) {
    const DecodeFailure failure = failure_of(c.bytes, c.format);
    EXPECT_FALSE(failure.too_large);
    EXPECT_FALSE(failure.why.empty());
  }
  EXPECT_EQ(failure_of("RIFF....WEBP", PictureFormat::webp).why, "the WebP header is not valid");
}

}  // namespace
}  // namespace qm::picture_codec
