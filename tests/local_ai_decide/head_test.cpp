// The pointer-head reader: a well-formed head, every refusal with its exact text, and what is
// deliberately let through (extra members, skipped shape members, overlapping tensors).
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "local_ai/decide/decide.h"
#include "local_ai_decide/support.h"
#include "records/value.h"
#include "support/temp_dir.h"

namespace qm::local_ai::decide {
namespace {

using nlohmann::json;

// Feeds the reader through a real file. Every read overwrites the same path, so a test can go
// through many variants in one directory that is its own.
class PointerHeadFile : public ::testing::Test {
 protected:
  Result<PointerHead> read_bytes(const std::string& bytes) {
    const auto path = dir_ / "head.safetensors";
    test::write_bytes(path, bytes);
    return read_pointer_head(path);
  }
  // Puts the JSON header and the tensor data together into one file image. The header is edited as
  // JSON first, so a case can change one member and leave the framing valid.
  Result<PointerHead> read_parts(const test::HeadParts& p) { return read_bytes(test::head_bytes(p.header.dump(), p.data)); }

  qm::test::TempDir dir_{"qm-decide-head"};
};

TEST_F(PointerHeadFile, ReadsTheProjectionsAndTemperature) {
  test::HeadSpec spec;
  // The temperature is stored as text, and reading it must give the float nearest to 0.7, hence
  // the exact comparison below.
  spec.temperature = "0.7";
  auto head = read_parts(test::head_parts(spec));
  ASSERT_TRUE(head.ok()) << head.message();
  const auto t = spec.tensors();
  // Both sizes follow from the shape of the projections, [8, 64]: rows give head_dim and columns
  // give hidden.
  EXPECT_EQ(head->hidden, 64u);
  EXPECT_EQ(head->head_dim, 8u);
  EXPECT_EQ(head->temperature, 0.7f);
  EXPECT_EQ(head->q_weight, t.q_weight);
  EXPECT_EQ(head->k_weight, t.k_weight);
  EXPECT_EQ(head->q_bias, t.q_bias);
  EXPECT_EQ(head->k_bias, t.k_bias);
}

// Header members, data and layouts the reader lets through.
TEST_F(PointerHeadFile, AcceptsWhatItDoesNotLookAt) {
  // Each change is applied to a fresh, well-formed head, and temperature is the value that the
  // reader must then return.
  struct Case {
    const char* what;
    std::function<void(test::HeadParts&)> change;
    float temperature;
  };
  // The bias shape [2, 4] passes because it has 8 elements, as many as the head has rows. The
  // value 1e-30 is tiny but still above the smallest normal float, about 1.18e-38, where the
  // refusals in the next test begin.
  const std::vector<Case> cases = {
      {"extra members and bytes no tensor covers",
       [](test::HeadParts& p) {
         // This entry has neither shape nor offsets, and its type is not F32. It passes because
         // the reader looks up its four tensors by name and does not walk through the others.
         p.header["other"] = {{"dtype", "I8"}};
         p.header["__metadata__"]["head_dim"] = "8";
         p.data += "trailing";
       },
       1.0f},
      {"bias stored as [2, 4]", [](test::HeadParts& p) { p.header["q.bias"]["shape"] = json::array({2, 4}); }, 1.0f},
      {"overlapping tensors", [](test::HeadParts& p) { p.header["k.weight"]["data_offsets"] = p.header["q.weight"]["data_offsets"]; },
       1.0f},
      {"signed temperature with exponent", [](test::HeadParts& p) { p.header["__metadata__"]["temperature"] = "+2.5e-1"; }, 0.25f},
      {"small positive temperature", [](test::HeadParts& p) { p.header["__metadata__"]["temperature"] = "1e-30"; }, 1e-30f},
  };
  for (const auto& c : cases) {
    auto p = test::head_parts({});
    c.change(p);
    // The head size must come out as 8 in every case, since none of the changes touches the number
    // of rows.
    auto head = read_parts(p);
    ASSERT_TRUE(head.ok()) << c.what << ": " << head.message();
    EXPECT_EQ(head->head_dim, 8u) << c.what;
    EXPECT_EQ(head->temperature, c.temperature) << c.what;
  }
}

TEST_F(PointerHeadFile, RefusalsNameTheFault) {
  struct Case {
    const char* what;
    std::function<void(test::HeadParts&)> change;
    // The text without the "Tavik head: " prefix, which the loop adds for all cases.
    std::string expected;
  };
  // Builds a change that sets one metadata member. The key is captured as a pointer, so it has to
  // outlive the list; the string literals passed here do.
  const auto meta = [](const char* key, json value) {
    return [key, value](test::HeadParts& p) { p.header["__metadata__"][key] = value; };
  };
  const auto tensor = [](const char* name, const char* key, json value) {
    return [name, key, value](test::HeadParts& p) { p.header[name][key] = value; };
  };
  // The temperature has two refusals. Text that is not a number as a whole, such as 0.5x, counts
  // as no temperature; a number that is zero, negative, not finite or below the smallest normal
  // float is quoted in the message. For sizes, [8, 63] makes 504 floats or 2016 bytes against the
  // 2048 stored, and 2^62 * 4 is 2^64, one more than a 64-bit integer holds.
  const std::vector<Case> cases = {
      {"no metadata", [](test::HeadParts& p) { p.header.erase("__metadata__"); }, "not a Tavik pointer head"},
      {"format of another value", meta("format", "tavik-pointer-head/2"), "not a Tavik pointer head"},
      {"format as a number", meta("format", 1), "not a Tavik pointer head"},
      {"temperature as a JSON number", meta("temperature", 0.5), "no temperature"},
      {"temperature with trailing text", meta("temperature", "0.5x"), "no temperature"},
      {"temperature empty", meta("temperature", ""), "no temperature"},
      {"temperature missing", [](test::HeadParts& p) { p.header["__metadata__"].erase("temperature"); }, "no temperature"},
      {"negative temperature", meta("temperature", "-3"), "the temperature must be a positive number, not -3"},
      {"zero temperature", meta("temperature", "0"), "the temperature must be a positive number, not 0"},
      {"negative zero temperature", meta("temperature", "-0.0"), "the temperature must be a positive number, not -0.0"},
      {"NaN temperature", meta("temperature", "NaN"), "the temperature must be a positive number, not NaN"},
      {"infinite temperature", meta("temperature", "inf"), "the temperature must be a positive number, not inf"},
      {"subnormal temperature", meta("temperature", "1e-40"), "the temperature must be a positive number, not 1e-40"},
      {"smallest float temperature", meta("temperature", "1e-45"), "the temperature must be a positive number, not 1e-45"},
      {"missing k.bias", [](test::HeadParts& p) { p.header.erase("k.bias"); }, "k.bias"},
      {"q.weight in F16", tensor("q.weight", "dtype", "F16"), "q.weight is not F32"},
      {"k.weight without dtype", [](test::HeadParts& p) { p.header["k.weight"].erase("dtype"); }, "k.weight is not F32"},
      {"q.bias shape not an array", tensor("q.bias", "shape", "8"), "q.bias"},
      {"k.bias offsets not an array", tensor("k.bias", "data_offsets", 0), "k.bias"},
      {"three offsets", tensor("q.bias", "data_offsets", json::array({0, 4, 8})), "q.bias out of range"},
      {"begin after end", tensor("q.bias", "data_offsets", json::array({8, 4})), "q.bias out of range"},
      {"end past the data", tensor("k.bias", "data_offsets", json::array({0, 1u << 30})), "k.bias out of range"},
      {"a shape member written as a float", tensor("q.bias", "shape", json::array({8.0})),
       "q.bias: bad \"shape\": invalid type: floating point `8.0`, expected u64"},
      {"a negative shape member", tensor("q.weight", "shape", json::array({8, -64})),
       "q.weight: bad \"shape\": invalid value: integer `-64`, expected u64"},
      {"an offset past every integer", tensor("k.bias", "data_offsets", json::array({0, 4.4e30})),
       "k.bias: bad \"data_offsets\": invalid type: floating point `4.4e30`, expected u64"},
      {"shape and bytes differ", tensor("q.weight", "shape", json::array({8, 63})), "q.weight has the wrong size"},
      {"shape product overflows", tensor("q.bias", "shape", json::array({uint64_t{1} << 62, 4})), "q.bias has the wrong size"},
      {"three-dimensional projection",
       [](test::HeadParts& p) {
         // A third dimension of 1 keeps the 512 elements, so the size check passes. Both
         // projections get it and still equal each other, which leaves the number of dimensions as
         // the fault. The shape [16, 32] in the next case also has 512 elements and gets past the
         // size check in the same way.
         p.header["q.weight"]["shape"] = json::array({8, 64, 1});
         p.header["k.weight"]["shape"] = json::array({8, 64, 1});
       },
       "projection shapes don't match"},
      {"k.weight of another shape", tensor("k.weight", "shape", json::array({16, 32})), "projection shapes don't match"},
      {"k.bias of another length",
       [](test::HeadParts& p) {
         // The end offset has to move together with the shape: 4 floats are 16 bytes. With the old
         // range the tensor would be refused earlier for its size, and the comparison of bias
         // length and rows would not be reached.
         p.header["k.bias"]["shape"] = json::array({4});
         p.header["k.bias"]["data_offsets"][1] = p.header["k.bias"]["data_offsets"][0].get<uint64_t>() + 16;
       },
       "projection shapes don't match"},
      {"projections of no rows",
       [](test::HeadParts& p) {
         // Every tensor is consistent in itself, with 0 elements in 0 bytes, and the lengths agree
         // with each other. What remains to be refused is a head without any rows.
         for (const char* name : {"q.weight", "k.weight"}) p.header[name]["shape"] = json::array({0, 64});
         for (const char* name : {"q.bias", "k.bias"}) p.header[name]["shape"] = json::array({0});
         for (const char* name : {"q.weight", "k.weight", "q.bias", "k.bias"})
           p.header[name]["data_offsets"] = json::array({0, 0});
       },
       "projection shapes don't match"},
      // q.weight is read first, so its fault is the one reported.
      {"two broken tensors",
       [](test::HeadParts& p) {
         // Either fault alone is enough for a refusal; together they show the order in which the
         // tensors are read.
         p.header.erase("k.bias");
         p.header["q.weight"]["dtype"] = "BF16";
       },
       "q.weight is not F32"},
  };
  for (const auto& c : cases) {
    // Starts again from a valid head, so that a fault from one case cannot cause the refusal of
    // the next.
    auto p = test::head_parts({});
    c.change(p);
    auto head = read_parts(p);
    ASSERT_FALSE(head.ok()) << c.what;
    EXPECT_EQ(head.message(), "Tavik head: " + c.expected) << c.what;
  }
}

TEST_F(PointerHeadFile, BrokenFramesAreRefused) {
  const std::string valid_header = test::head_parts({}).header.dump();
  // As a length this is 2^64 - 1. Adding the 8 bytes of the length field wraps around to 7, so a
  // bounds check on that sum would let it through; the reader has to report a truncated header.
  std::string huge_length(8, '\xFF');
  std::string length_of_file = test::head_bytes("{}", "");
  // The length field is little-endian, so its first byte is enough for a small number. In a file
  // of 10 bytes, 2 follow the field and this writes 3.
  length_of_file[0] = static_cast<char>(length_of_file.size() - 7);  // one byte past the end

  EXPECT_EQ(read_bytes("").message(), "Tavik head: too short");
  EXPECT_EQ(read_bytes("1234567").message(), "Tavik head: too short");
  EXPECT_EQ(read_bytes(huge_length + valid_header).message(), "Tavik head: truncated header");
  EXPECT_EQ(read_bytes(length_of_file).message(), "Tavik head: truncated header");
  // The parser's own message is passed on, so it is fetched from the parser here and not spelled
  // out.
  EXPECT_EQ(read_bytes(test::head_bytes("{\"a\":", "")).message(), "Tavik head: " + rec::parse("{\"a\":").message());
  // Valid JSON that is not an object has no metadata to find, and gets the same answer as a
  // foreign file.
  EXPECT_EQ(read_bytes(test::head_bytes("[1,2]", "")).message(), "Tavik head: not a Tavik pointer head");

  auto missing = read_pointer_head(dir_ / "absent.safetensors");
  ASSERT_FALSE(missing.ok());
  // The text between the prefix and the system's error is left open, so the two are checked
  // separately.
  EXPECT_EQ(missing.message().rfind("Tavik head: ", 0), 0u) << missing.message();
  EXPECT_NE(missing.message().find("No such file or directory"), std::string::npos) << missing.message();
}

TEST(SafetensorsEntry, ReadsShapeAndValues) {
  std::string data;
  // Four floats in 16 bytes, starting at the offsets 0, 4, 8 and 12.
  test::append_floats(data, {1.5f, -2.0f, 0.25f, 3.0f});
  // Through text, as the reader sees a header: non-negative integers read as unsigned.
  const auto header = [](json shape, json offsets) {
    // Builds a header with the single tensor t and reads it back, so that the numbers have the
    // types the parser gives them.
    return *rec::parse(json{{"t", {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", offsets}}}}.dump());
  };
  // Bytes 4 up to 12 hold the second and third float, and the shape [2, 1] asks for two. Offsets
  // count from the start of the data, and the end is exclusive.
  auto e = read_safetensors_entry(header(json::array({2, 1}), json::array({4, 12})), data, "t");
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(e->shape, (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(e->values, (std::vector<float>{-2.0f, 0.25f}));
  // Members that are not unsigned integers fail the read, in the shape and in the offsets: passed
  // over, [2, -1, 1.5, 1] would have been read as the shape [2, 1].
  EXPECT_EQ(read_safetensors_entry(header(json::array({2, -1, 1.5, 1}), json::array({4, 12})), data, "t").message(),
            "t: bad \"shape\": invalid value: integer `-1`, expected u64");
  // Without the "x" the offsets would be a valid pair, so skipping it would hide the fault.
  EXPECT_EQ(read_safetensors_entry(header(json::array({2, 1}), json::array({4, "x", 12})), data, "t").message(),
            "t: bad \"data_offsets\": invalid type: string \"x\", expected u64");

  // An empty shape is one element; an empty range with a zero dimension is none.
  e = read_safetensors_entry(header(json::array(), json::array({12, 16})), data, "t");
  ASSERT_TRUE(e.ok());
  // The product over no dimensions is 1, which matches the 4 bytes from 12 to 16.
  EXPECT_EQ(e->values, (std::vector<float>{3.0f}));
  // The range begins and ends at 16, exactly the end of the data. That is still in range, and 0 *
  // 5 elements need 0 bytes.
  e = read_safetensors_entry(header(json::array({0, 5}), json::array({16, 16})), data, "t");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->values.empty());

  // A tensor that is not in the header is reported by its bare name.
  EXPECT_EQ(read_safetensors_entry(header(json::array({2}), json::array({0, 8})), data, "u").message(), "u");
  // An entry that is not an object has no dtype either, so it fails the type check. It is passed
  // in directly, without the detour through text.
  EXPECT_EQ(read_safetensors_entry(json{{"t", 5}}, data, "t").message(), "t is not F32");
  // The length of 8 bytes would suit the shape, but the end at 20 lies past the 16 bytes of data.
  EXPECT_EQ(read_safetensors_entry(header(json::array({2}), json::array({12, 20})), data, "t").message(), "t out of range");
}

}  // namespace
}  // namespace qm::local_ai::decide
