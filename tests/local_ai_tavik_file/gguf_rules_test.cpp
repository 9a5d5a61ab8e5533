// The split's GGUF reading, rule by rule, against combined files written here field by field: the
// shapes, offsets, padding and lies that a writer going through llama.cpp's API cannot produce.
#include <fcntl.h>
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/unique_fd.h"
#include "local_ai/gguf/gguf_reader.h"
#include "local_ai/tavik_file/tavik_file.h"
#include "local_ai_hardware/gguf_files.h"
#include "support/temp_dir.h"

namespace qm::local_ai::tavik_file {
namespace {

namespace fs = std::filesystem;
using test::RawGguf;

// Value encodings (type, then value) for a metadata entry.
std::string val_str(const std::string& s) { return RawGguf().u32(GGUF_TYPE_STRING).str(s).data(); }
std::string val_u32(uint32_t v) { return RawGguf().u32(GGUF_TYPE_UINT32).u32(v).data(); }
std::string val_u64(uint64_t v) { return RawGguf().u32(GGUF_TYPE_UINT64).u64(v).data(); }
std::string val_f32(float v) { return RawGguf().u32(GGUF_TYPE_FLOAT32).f32(v).data(); }
// `depth` arrays, each holding the next, the innermost two UINT8 values.
std::string val_nested(int depth) {
  RawGguf r;
  r.u32(GGUF_TYPE_ARRAY);
  // The type written first is the value's own, so the loop adds depth - 1 more. For depth 4 the
  // bytes are ARRAY, then three times ARRAY with count 1, then UINT8 with count 2 and the two
  // values.
  for (int i = 1; i < depth; ++i) r.u32(GGUF_TYPE_ARRAY).u64(1);
  return r.u32(GGUF_TYPE_UINT8).u64(2).bytes("\x01\x02").data();
}

std::string f32_bytes(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

constexpr uint64_t kHidden = 4;
constexpr uint64_t kOut = 4;  // two query rows, two key rows

// Each element gets its own value, because the column part stays below one half: row 2, column 3
// gives 2.375. Eighths are exact in a float, so the tests can compare with equality.
float weight_value(uint64_t row, uint64_t col) { return static_cast<float>(row) + static_cast<float>(col) / 8.0f; }

// The column runs fastest, as in ggml, where the first dimension is the contiguous one. Row r
// starts at index r * kHidden, so the key rows 2 and 3 begin at index 8.
std::vector<float> weight_values(uint64_t rows) {
  std::vector<float> v;
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t c = 0; c < kHidden; ++c) v.push_back(weight_value(r, c));
  return v;
}

// Nothing ties dims, type and data together: a case can change one and leave the others. The
// layout in Source::bytes() follows data.size(), not dims.
struct Tensor {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t type = GGML_TYPE_F32;
  std::string data;
  uint64_t gap = 0;  // extra bytes the file leaves after this tensor's padding
};

// A combined decision model laid down field by field; every field can be made to lie.
struct Source {
  uint32_t version = 3;
  // The cases reach entries by position, so the order matters: 0 architecture, 1 decision type, 2
  // and 4 the temperatures, 3 the output length. A new default entry belongs at the end. The
  // temperatures differ slightly, 0.7 and 0.7000005, and the split has to take them as one.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"general.architecture", val_str("llama")},
      {"llama.decision.type", val_str("tavik")},
      {"llama.decision.temperature.choice", val_f32(0.7f)},
      {"llama.embedding_length_out", val_u32(kOut)},
      {"llama.decision.temperature.score", val_f32(0.7000005f)},
  };
  // The head's two tensors lie between two that the model keeps, so the split has to move
  // output_norm.weight and can't just cut the file short. With alignment 32 the offsets are 0, 64,
  // 128 and 160, and the data area is 192 bytes.
  std::vector<Tensor> tensors = {
      {"token_embd.weight", {kHidden, 3}, GGML_TYPE_F32, f32_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), 0},
      {"cls.output.weight", {kHidden, kOut}, GGML_TYPE_F32, f32_bytes(weight_values(kOut)), 0},
      {"cls.output.bias", {kOut}, GGML_TYPE_F32, f32_bytes({-1, -2, -3, -4}), 0},
      {"output_norm.weight", {kHidden}, GGML_TYPE_F32, f32_bytes({0.5f, 0.25f, 0.125f, 1}), 0},
  };
  uint64_t alignment = 32;  // how the data is laid out (the key, if any, is an entry above)
  std::optional<uint64_t> tensor_count;
  std::optional<uint64_t> entry_count;
  uint64_t cut = 0;  // bytes taken off the end
  std::optional<size_t> keep;  // only this many bytes from the start
  std::optional<std::string> replaced;  // these bytes instead

  // The reference lets a case edit the tensor in place. An unknown name throws, so a misspelt case
  // can't quietly test the unchanged file.
  Tensor& tensor(const std::string& name) {
    for (Tensor& t : tensors)
      if (t.name == name) return t;
    throw std::runtime_error("no tensor " + name);
  }

  // The parts come in GGUF's order: header, entries, tensor descriptions, padding, data. A
  // replacement wins over everything else; otherwise cut is taken off the complete file first and
  // keep is applied to what is left.
  std::string bytes() const {
    if (replaced) return *replaced;
    RawGguf r;
    r.bytes("GGUF").u32(version).u64(tensor_count.value_or(tensors.size())).u64(entry_count.value_or(entries.size()));
    for (const auto& [key, value] : entries) r.str(key).bytes(value);
    std::vector<uint64_t> offsets;
    // Offsets count from the start of the data area and are needed before the descriptions are
    // written, hence this separate pass. A 48-byte tensor at 0 with a gap of 96 puts the next one
    // at 64 + 96 = 160.
    uint64_t at = 0;
    for (const Tensor& t : tensors) {
      offsets.push_back(at);
      at = round_up(at + t.data.size()) + t.gap;
    }
    for (size_t i = 0; i < tensors.size(); ++i) {
      r.str(tensors[i].name).u32(static_cast<uint32_t>(tensors[i].dims.size()));
      for (const uint64_t d : tensors[i].dims) r.u64(d);
      r.u32(tensors[i].type).u64(offsets[i]);
    }
    std::string out = r.data();
    const uint64_t data_start = round_up(out.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
      // Growing to the tensor's offset fills padding and gaps with zeros. It never cuts, since
      // each offset lies at or past the end of the tensor before.
      out.resize(data_start + offsets[i], '\0');
      out += tensors[i].data;
    }
    out.resize(data_start + at, '\0');
    // The min keeps the subtraction from wrapping when cut exceeds the file. The case that cuts 48
    // leaves 144 of the 192 data bytes, so output_norm.weight, at offset 160, starts past the end.
    out.resize(out.size() - std::min<uint64_t>(cut, out.size()));
    if (keep) out.resize(std::min(*keep, out.size()));
    return out;
  }

  // Gives the next multiple of the alignment, or n itself when it is one: with 32, 48 becomes 79 /
  // 32 * 32 = 64. The alignment must not be 0, so the "alignment 0" case changes the metadata
  // entry and leaves the field at 32.
  uint64_t round_up(uint64_t n) const { return (n + alignment - 1) / alignment * alignment; }
};

class GgufRulesTest : public ::testing::Test {
 protected:
  Status split(const Source& s) { return split_bytes(s.bytes()); }
  Status split_bytes(const std::string& bytes) {
    // Outputs of an earlier split in the same test have to go first; otherwise a case that writes
    // nothing could pass on the previous head.
    fs::remove(head_path());
    fs::remove(model_path());
    EXPECT_TRUE(write_file_atomic(dir_.path() / "source.gguf", bytes));
    return split_tavik_gguf(dir_.path() / "source.gguf", model_path(), head_path());
  }
  fs::path model_path() const { return dir_.path() / "model.gguf"; }
  fs::path head_path() const { return dir_.path() / "head.safetensors"; }
  std::string read(const fs::path& p) const { return read_file(p).value_or(""); }

  test::TempDir dir_{"qm-tavik-rules"};
};

struct RuleCase {
  const char* label;
  std::function<void(Source&)> change;
  std::string error;  // empty: the split succeeds
};

TEST_F(GgufRulesTest, EachRuleAndItsText) {
  // The texts are compared whole, so a case fails if another rule refuses its file first. A new
  // case should break one rule and satisfy those checked before it.
  const std::string shorter = "GGUF: the file is shorter than its header says";
  const std::string wrong_shape = "Tavik head has the wrong shape";
  const std::vector<RuleCase> cases = {
      {"the file as written", [](Source&) {}, ""},
      {"version 4", [](Source& s) { s.version = 4; }, "GGUF version 4 isn't handled"},
      {"version 2", [](Source& s) { s.version = 2; }, "GGUF version 2 isn't handled"},
      {"more entries than the file holds", [](Source& s) { s.entry_count = 1000; }, "GGUF: more entries than the file can hold"},
      {"more tensors than the file holds", [](Source& s) { s.tensor_count = 1000; }, "GGUF: more entries than the file can hold"},
      {"cut inside the metadata", [](Source& s) { s.keep = 100; }, shorter},
      {"a key longer than a GiB", [](Source& s) {
         // The length alone is refused, before the file's end is looked for.
         s.replaced = RawGguf().head(0, 1).u64((1ull << 30) + 1).bytes(std::string(64, 'k')).data(); },
       "GGUF: string too long"},
      {"a key that is not UTF-8", [](Source& s) { s.entries.push_back({"bad\xff key", val_u32(1)}); },
       "GGUF: string is not UTF-8"},
      {"a string value that is not UTF-8", [](Source& s) { s.entries.push_back({"general.name", val_str("caf\xc3")}); },
       "GGUF: string is not UTF-8"},
      {"an overlong encoding", [](Source& s) { s.entries.push_back({"general.name", val_str("\xc0\xaf")}); },
       "GGUF: string is not UTF-8"},
      {"UTF-8 beyond ASCII", [](Source& s) { s.entries.push_back({"general.name", val_str("caf\xc3\xa9 \xe2\x9c\x93")}); }, ""},
      {"an unknown value type", [](Source& s) { s.entries.push_back({"x", RawGguf().u32(13).u32(0).data()}); },
       "GGUF: unknown value type 13"},
      {"an array of an unknown type", [](Source& s) {
         s.entries.push_back({"x", RawGguf().u32(GGUF_TYPE_ARRAY).u32(13).u64(1).u32(0).data()}); },
       "GGUF: unknown value type 13"},
      {"an empty array of an unknown type", [](Source& s) {
         // With no element to skip, the element type has no effect on where the next entry starts,
         // and the split accepts it.
         s.entries.push_back({"x", RawGguf().u32(GGUF_TYPE_ARRAY).u32(13).u64(0).data()}); },
       ""},
      {"arrays four deep", [](Source& s) { s.entries.push_back({"x", val_nested(4)}); }, ""},
      {"arrays five deep", [](Source& s) { s.entries.push_back({"x", val_nested(5)}); }, "GGUF: arrays nested too deep"},
      {"no architecture", [](Source& s) { s.entries.erase(s.entries.begin()); }, "GGUF has no architecture"},
      {"an architecture that is not a string", [](Source& s) { s.entries[0].second = val_u32(1); }, "GGUF has no architecture"},
      {"another decision type", [](Source& s) { s.entries[1].second = val_str("other"); },
       "this GGUF is not a Tavik decision model"},
      {"no temperature", [](Source& s) { s.entries.erase(s.entries.begin() + 4); s.entries.erase(s.entries.begin() + 2); },
       "Tavik GGUF has no temperature"},
      {"a temperature of another type only", [](Source& s) {
         // Erasing index 4 first leaves index 2 in place. The one temperature key that remains
         // holds a UINT32, which counts as no temperature.
         s.entries.erase(s.entries.begin() + 4); s.entries[2].second = val_u32(1); },
       "Tavik GGUF has no temperature"},
      {"temperatures apart", [](Source& s) { s.entries[4].second = val_f32(0.8f); },
       "Tavik GGUF has different temperatures per question type, which isn't handled"},
      {"alignment 0", [](Source& s) { s.entries.push_back({"general.alignment", val_u32(0)}); }, "GGUF: alignment 0"},
      {"alignment 64", [](Source& s) { s.entries.push_back({"general.alignment", val_u32(64)}); s.alignment = 64; }, ""},
      {"alignment stored as UINT64 is 32", [](Source& s) { s.entries.push_back({"general.alignment", val_u64(64)}); }, ""},
      {"padding between tensors", [](Source& s) { s.tensor("token_embd.weight").gap = 96; s.tensor("cls.output.bias").gap = 32; },
       ""},
      {"a bias of [out, 1]", [](Source& s) { s.tensor("cls.output.bias").dims = {kOut, 1}; }, wrong_shape},
      {"a weight of [hidden, out, 1]", [](Source& s) { s.tensor("cls.output.weight").dims = {kHidden, kOut, 1}; }, ""},
      {"a weight of one dimension", [](Source& s) { s.tensor("cls.output.weight").dims = {kHidden * kOut}; }, wrong_shape},
      {"a weight of [hidden, out / 2, 2]", [](Source& s) { s.tensor("cls.output.weight").dims = {kHidden, kOut / 2, 2}; },
       wrong_shape},
      {"an empty head", [](Source& s) {
         // Weight and bias both shrink to zero outputs, so they agree with each other and the
         // count is even; being zero is what gets them refused.
         Tensor& w = s.tensor("cls.output.weight");
         w.dims = {kHidden, 0};
         w.data.clear();
         Tensor& b = s.tensor("cls.output.bias");
         b.dims = {0};
         b.data.clear(); },
       wrong_shape},
      {"an odd output count", [](Source& s) {
         // The two lengths agree at 3, which leaves the odd count as the reason: it can't be
         // halved into query and key rows.
         s.tensor("cls.output.weight").dims = {kHidden, 3}; s.tensor("cls.output.bias").dims = {3}; },
       wrong_shape},
      {"a bias of another length", [](Source& s) { s.tensor("cls.output.bias").dims = {2}; }, wrong_shape},
      {"a weight whose element count passes 64 bits", [](Source& s) {
         // 2^62 * 4 is 2^64, which wraps to 0 in 64 bits. The output count of 4 is even and
         // matches the bias, so those checks don't explain the refusal.
         s.tensor("cls.output.weight").dims = {1ull << 62, 4}; },
       wrong_shape},
      {"no weight", [](Source& s) { s.tensor("cls.output.weight").name = "other.weight"; }, "Tavik GGUF has no cls.output.weight"},
      {"no bias", [](Source& s) { s.tensor("cls.output.bias").name = "other.bias"; }, "Tavik GGUF has no cls.output.bias"},
      {"a Q8_0 weight of too few bytes", [](Source& s) {
         // A Q8_0 block packs 32 values into 34 bytes, so 64 * 4 values need 8 * 34 = 272 bytes.
         // The 68 given are padded to 96 before the bias starts, still short of a third block.
         Tensor& w = s.tensor("cls.output.weight");
         w.type = GGML_TYPE_Q8_0;
         w.dims = {64, kOut};  // 256 values need 8 blocks; the file holds 2
         w.data = std::string(68, '\0'); },
       "Tavik head tensor is truncated"},
      {"a head of another type", [](Source& s) { s.tensor("cls.output.weight").type = GGML_TYPE_Q4_0; },
       "Tavik head stored as GGUF type 2, which isn't handled"},
      {"cut inside the tensor descriptions", [](Source& s) { s.keep = 300; }, shorter},
      {"no room for the data area", [](Source& s) {
         // The descriptions end at byte 496 and the data area would start at 4096. Keeping 1000
         // bytes leaves everything before the data readable and no data at all.
         s.entries.push_back({"general.alignment", val_u32(4096)}); s.alignment = 4096; s.keep = 1000; },
       "GGUF: no tensor data"},
      {"a tensor past the end", [](Source& s) { s.tensor("output_norm.weight").gap = 0; s.cut = 48; },
       "GGUF: a tensor starts past the end of the file"},
  };
  ASSERT_TRUE(split(Source{}));
  const std::string head = read(head_path());
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.label);
    Source s;
    c.change(s);
    const Status done = split(s);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.message();
      EXPECT_EQ(read(head_path()), head);  // every accepted variant holds the same head
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.message(), c.error);
    }
  }
}

TEST_F(GgufRulesTest, TheDecisionIsMadeBeforeAnyTensorDescriptionIsRead) {
  for (const auto& [index, error] : std::vector<std::pair<size_t, std::string>>{
           {0, "GGUF has no architecture"}, {1, "this GGUF is not a Tavik decision model"}}) {
    Source s;
    s.entries.erase(s.entries.begin() + static_cast<long>(index));
    // A description takes at least 24 bytes, but only 16 or 17 zeros of padding follow the entries
    // here. A split that read on would run out of bytes before it could give the expected text.
    s.tensor_count = 1;
    s.tensors.clear();  // the description the count promises is not there
    const Status done = split(s);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.message(), error);
  }
}

TEST_F(GgufRulesTest, TheModelKeepsEveryOtherEntryByteForByteAndThePaddingTheFileGave) {
  Source s;
  s.entries.push_back({"general.alignment", val_u32(64)});
  s.entries.push_back({"x.nested", val_nested(4)});
  s.alignment = 64;
  s.tensor("token_embd.weight").gap = 128;  // the file leaves room after this tensor
  const std::string source = s.bytes();
  ASSERT_TRUE(split_bytes(source));

  // Every entry but the output-embedding length, byte for byte and in order, right after the counts.
  std::string expected_entries;
  for (const auto& [key, value] : s.entries)
    if (key != "llama.embedding_length_out") expected_entries += RawGguf().str(key).bytes(value).data();
  const std::string model = read(model_path());
  EXPECT_EQ(model.substr(0, 4), "GGUF");
  // The header in front of the first entry takes 24 bytes: magic 4, version 4 and two counts of 8
  // each.
  EXPECT_EQ(model.substr(24, expected_entries.size()), expected_entries);
  EXPECT_EQ(model.find("embedding_length_out"), std::string::npos);
  EXPECT_EQ(model.find("cls.output"), std::string::npos);

  // Read back: two tensors kept in offset order, the first with the room the source gave it (a
  // nested array and a gap are more than llama.cpp's reader takes, so ours reads it).
  const UniqueFd fd(::open(model_path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  gguf::GgufReader reader(fd.get(), model.size());
  const auto meta = gguf::read_gguf_metadata(reader, /*keep_raw=*/true);
  ASSERT_TRUE(meta) << meta.message();
  ASSERT_EQ(meta->entries.size(), s.entries.size() - 1);
  const auto tensors = gguf::read_gguf_tensors(reader, meta->tensor_count, 64);
  ASSERT_TRUE(tensors) << tensors.message();
  EXPECT_EQ(tensors->data_start % 64, 0u);
  ASSERT_EQ(tensors->infos.size(), 2u);
  const auto& embd = tensors->infos[0];
  const auto& norm = tensors->infos[1];
  EXPECT_EQ(embd.name, "token_embd.weight");
  EXPECT_EQ(embd.dims, (std::vector<uint64_t>{kHidden, 3}));
  EXPECT_EQ(norm.name, "output_norm.weight");
  // In the source this tensor sat at 192 + 64 + 64 = 320. In the model the two head slots are
  // gone, while the embedding keeps its 64-byte slot and the gap of 128, which gives 192.
  EXPECT_EQ(norm.offset, 64u + 128u);
  EXPECT_EQ(model.substr(tensors->data_start, 48), s.tensor("token_embd.weight").data);
  EXPECT_EQ(model.substr(tensors->data_start + 48, 144), std::string(144, '\0'));
  EXPECT_EQ(model.substr(tensors->data_start + norm.offset, 16), s.tensor("output_norm.weight").data);
  // The last tensor's 16 bytes are padded to a full 64, so the file ends on an aligned boundary.
  EXPECT_EQ(model.size(), tensors->data_start + norm.offset + 64);
}

TEST_F(GgufRulesTest, TheHeadFileOfAWeightWithAThirdDimension) {
  Source s;
  s.tensor("cls.output.weight").dims = {kHidden, kOut, 1};
  ASSERT_TRUE(split(s));
  const std::string head = read(head_path());
  uint64_t length = 0;
  std::memcpy(&length, head.data(), 8);
  // Rows of [hidden, out, 1] are rows of [hidden, out]: two of query, two of key, each of 4 values.
  EXPECT_NE(head.find(R"("head_dim":"2")"), std::string::npos);
  EXPECT_NE(head.find(R"("q.weight":{"data_offsets":[48,80],"dtype":"F32","shape":[2,4]})"), std::string::npos);
  ASSERT_EQ(head.size(), 8 + length + 80);
  std::vector<float> values(20);
  std::memcpy(values.data(), head.data() + 8 + length, 80);
  const std::vector<float> rows = weight_values(kOut);
  // The tensors lie in name order: k.bias in floats 0 to 1, k.weight 2 to 9, q.bias 10 to 11,
  // q.weight 12 to 19. Key takes the last two source rows and query the first two, so the halves
  // come out in the reverse of the source's order.
  EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + 2), (std::vector<float>{-3, -4}));
  EXPECT_EQ(std::vector<float>(values.begin() + 2, values.begin() + 10), std::vector<float>(rows.begin() + 8, rows.end()));
  EXPECT_EQ(std::vector<float>(values.begin() + 10, values.begin() + 12), (std::vector<float>{-1, -2}));
  EXPECT_EQ(std::vector<float>(values.begin() + 12, values.end()), std::vector<float>(rows.begin(), rows.begin() + 8));
}

}  // namespace
}  // namespace qm::local_ai::tavik_file
