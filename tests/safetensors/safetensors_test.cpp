// Reading and writing safetensors files: round trips in every float dtype, and the refusals that keep
// a truncated download or a lying header from being read past.
#include <gtest/gtest.h>

#include <limits>

#include <cstring>
#include <filesystem>

#include "safetensors/safetensors.h"

namespace qm::safetensors {
namespace {

// The span only borrows the string's bytes, so it must not be used after the string is gone.
std::span<const std::byte> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// A file made of the given header text and `data_bytes` zero bytes.
std::string raw_file(const std::string& header, size_t data_bytes, std::optional<uint64_t> claimed = {}) {
  // The file starts with the header's length in 8 bytes, lowest byte first. A length of 1000 is
  // 0x3e8, so the bytes are e8, 03 and six zeros.
  std::string out(8, '\0');
  // claimed replaces the true length, which lets a test write a prefix that does not match its
  // header.
  uint64_t len = claimed.value_or(header.size());
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  return out + header + std::string(data_bytes, '\0');
}

TEST(Safetensors, RoundTripsEveryFloatDtypeThroughAFile) {
  // Each value needs only a few fraction bits (0.15625 is 5/32), so converting to a 16-bit format
  // and back loses nothing and exact comparison is allowed.
  const std::vector<float> values{1.0f, -2.5f, 0.15625f, 1024.0f, -0.0f, 3.0f};
  // The tensors are listed out of name order to show that the reader sorts them. The last has the
  // shape 0 by 4: no bytes, but still an entry that must be found.
  std::vector<Named> tensors{{"b.weight", {2, 3}, values, Dtype::F32},
                             {"a.half", {6}, values, Dtype::F16},
                             {"c.brain", {3, 2}, values, Dtype::BF16},
                             {"empty", {0, 4}, {}, Dtype::F32}};
  // The process id keeps test processes that run side by side out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("qm-st-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(write(dir / "m.safetensors", tensors, {{"format", "pt"}}));
  auto file = File::open(dir / "m.safetensors");
  ASSERT_TRUE(file) << file.message();
  EXPECT_EQ(file.value().metadata().at("format"), "pt");
  ASSERT_EQ(file.value().tensors().size(), 4u);
  EXPECT_EQ(file.value().tensors().begin()->first, "a.half");  // name order
  for (const auto& t : tensors) {
    const Tensor* read = file.value().find(t.name);
    ASSERT_NE(read, nullptr) << t.name;
    EXPECT_EQ(read->dtype, t.dtype);
    EXPECT_EQ(read->shape, t.shape);
    auto f = to_f32(*read);
    ASSERT_TRUE(f) << f.message();
    // Every value above is exact in all three formats.
    EXPECT_EQ(f.value(), t.values) << t.name;
  }
  EXPECT_EQ(file.value().find("missing"), nullptr);
  std::filesystem::remove_all(dir);
}

TEST(Safetensors, RefusesDamagedFiles) {
  // Two F32 values take 8 bytes, so this entry is right when 8 data bytes follow. The cases that
  // use it spoil something around it: the claimed header length, or the data, of which only 4
  // bytes are there.
  const std::string good_entry = R"("t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  // In the overflow case 4294967296 squared is 2^64, one more than 64 bits can hold, so the
  // product must not be trusted to match the range. Ranges are half open: [4,12) starts inside
  // [0,8), and [15,16) is the last byte of [0,16). The reversed range has a shape with no
  // elements, yet it is refused for its offsets.
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"too short", "abc", "not a safetensors file: shorter than its header length"},
      {"header longer than the file", raw_file("{" + good_entry + "}", 8, 1'000), "not a safetensors file: bad header length"},
      {"header not an object", raw_file("[1,2]", 0), "not a safetensors file: the header is not a JSON object"},
      {"header not JSON", raw_file("{nope", 0), "not a safetensors file: the header is not a JSON object"},
      {"data past the end", raw_file("{" + good_entry + "}", 4), "tensor t: data outside the file"},
      {"size not the shape's", raw_file(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       "tensor t: size does not match its shape"},
      {"negative dimension", raw_file(R"({"t":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8),
       "tensor t: size does not match its shape"},
      {"overflowing shape",
       raw_file(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", 8),
       "tensor t: size does not match its shape"},
      {"unknown dtype", raw_file(R"({"t":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", 8), "tensor t: unknown dtype Q4"},
      {"reversed range", raw_file(R"({"t":{"dtype":"U8","shape":[0],"data_offsets":[8,0]}})", 8),
       "tensor t: data outside the file"},
      {"overlapping ranges",
       raw_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})", 12),
       "tensor b: data overlaps tensor a"},
      {"one range inside another",
       raw_file(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},"b":{"dtype":"U8","shape":[1],"data_offsets":[15,16]}})", 16),
       "tensor b: data overlaps tensor a"},
      {"the same range twice",
       raw_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"I32","shape":[2],"data_offsets":[0,8]}})", 8),
       "tensor b: data overlaps tensor a"},
  };
  for (const auto& c : cases) {
    auto file = File::parse(as_bytes(c.bytes));
    ASSERT_FALSE(file) << c.name;
    // The message is compared in full, so a file refused for another reason than the intended one
    // fails the test.
    EXPECT_EQ(file.message(), c.message) << c.name;
  }
}

// Parsing accepts I64 and only the conversion to floats refuses it, so a file with integer tensors
// can still be opened.
TEST(Safetensors, IntegerTensorsReadButDoNotConvert) {
  auto file = File::parse(as_bytes(raw_file(R"({"ids":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", 8)));
  ASSERT_TRUE(file) << file.message();
  auto f = to_f32(*file.value().find("ids"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.message(), "tensor ids: I64 is not a float type");
  // A shape of 2 with a single value.
  EXPECT_FALSE(serialize({{"x", {2}, {1.0f}}}));  // values do not match the shape
  // Names must be unique, since the header is a JSON object keyed by them.
  EXPECT_FALSE(serialize({{"x", {1}, {1.0f}}, {"x", {1}, {2.0f}}}));
}

// A bad value must be found wherever it stands, and the extremes of the finite range must not be
// taken for one.
TEST(CheckFinite, RefusesNaNAndInfinitiesAnywhereAndKeepsEveryFiniteValue) {
  const float lowest_subnormal = std::numeric_limits<float>::denorm_min();
  // The largest finite float has an exponent just below the one that marks infinity and NaN; the
  // smallest subnormal has a zero exponent like 0.0 itself. An inexact test would go wrong at
  // these edges.
  const std::vector<float> fine = {0.0f, -0.0f, lowest_subnormal, std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::lowest(), 1e-30f};
  EXPECT_TRUE(check_finite("w", fine).ok());
  EXPECT_TRUE(check_finite("w", {}).ok());
  // NaNs come with either sign and in the signaling form, so comparing with one bit pattern would
  // not be enough.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::signaling_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    // The first, an inner and the last of 100 places. 100 is not a multiple of 8, so a check that
    // works in blocks of 8 would meet index 99 in its remainder.
    for (size_t at : {size_t{0}, size_t{37}, size_t{99}}) {
      std::vector<float> values(100, 0.5f);
      values[at] = bad;
      EXPECT_EQ(check_finite("layer.weight", values).message(), "tensor layer.weight holds values that are not finite numbers")
          << bad << " at " << at;
    }
  }
}

}  // namespace
}  // namespace qm::safetensors
