// Base64 decoding: the strict rules every caller shares, and the stray bits of a short last group
// refused or ignored as the caller asks.
#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"

namespace qm {
namespace {

// Text without stray bits must decode, or fail, the same way in both modes, so the first two tests
// run their cases through each.
constexpr Base64StrayBits kBoth[] = {Base64StrayBits::refuse, Base64StrayBits::ignore};

TEST(Base64, DecodesStandardTextWithCanonicalPadding) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // "+/+/" covers the last two symbols of the alphabet: 62, 63, 62, 63 are the bits 111110 111111
  // 111110 111111, which regroup into fb ff bf. The zero bytes are built by length, because a
  // plain literal would end at the first one.
  const Case good[] = {{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"+/+/", "\xfb\xff\xbf"},
                       {"Zm9vYmFy", "foobar"}, {"AAAA", std::string(3, '\0')}};
  for (const Base64StrayBits stray : kBoth) {
    for (const auto& c : good) {
      auto got = decode_base64(c.text, stray);
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.message();
      EXPECT_EQ(*got, c.bytes) << c.text;
    }
  }
}

TEST(Base64, RefusesWhatNoStandardEncoderWrites) {
  struct Bad {
    std::string text;
    std::string message;
  };
  // Apart from the first, each text has a length that is a multiple of four, so it gets past the
  // length check and reaches the rule it is meant for. Offsets count from zero.
  const Bad bad[] = {
      {"Zg=", "invalid length 3: not a multiple of 4"},
      {"Zm9v-A==", "invalid character '-' at offset 4"},
      {"Zm9v_A==", "invalid character '_' at offset 4"},
      {"Zm 9", "invalid character 0x20 at offset 2"},
      {std::string("Zm\n9", 4), "invalid character 0x0a at offset 2"},
      {"Zg==Zm9v", "invalid padding at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zm=v", "invalid padding at offset 2"},
  };
  for (const Base64StrayBits stray : kBoth)
    for (const auto& c : bad) EXPECT_EQ(decode_base64(c.text, stray).message(), c.message) << c.text;
}

TEST(Base64, StrayBitsInTheLastGroupAreRefusedUnlessIgnored) {
  struct Case {
    std::string text;
    std::string bytes;
    std::string refusal;
  };
  // In "Zh==" the symbols are 25 and 33, bits 011001 100001: the first eight make 0x66, "f", and
  // 0001 is left over. The offset names the last symbol before the padding.
  const Case cases[] = {
      {"Zh==", "f", "invalid last symbol at offset 1"},  // four stray bits after "f"
      {"Zm9=", "fo", "invalid last symbol at offset 2"},  // two stray bits after "fo"
      {"Zm9vZh==", "foof", "invalid last symbol at offset 5"},
  };
  for (const auto& c : cases) {
    // Called without a mode, the decoder must refuse: ignoring stray bits has to be asked for.
    EXPECT_EQ(decode_base64(c.text).message(), c.refusal) << c.text;
    EXPECT_EQ(decode_base64(c.text, Base64StrayBits::refuse).message(), c.refusal) << c.text;
    auto lenient = decode_base64(c.text, Base64StrayBits::ignore);
    ASSERT_TRUE(lenient.ok()) << c.text << ": " << lenient.message();
    EXPECT_EQ(*lenient, c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace qm

namespace {

TEST(Base64Encode, PadsShortGroupsAndRoundTrips) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(qm::encode_base64(plain), encoded) << plain;
  // Every byte value once, zero and those above 127 included. As 256 is 85 * 3 + 1, the round trip
  // also ends in a short, padded group.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(qm::decode_base64(qm::encode_base64(all)).value(), all);
}

}  // namespace
