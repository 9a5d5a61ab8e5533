// Model facts from GGUF headers: the counts and cache sizes honest headers give, and refusals (never
// a crash, a hang or a large allocation) for headers that lie.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_ai/hardware/gguf_header.h"
#include "local_ai/hardware/model_facts.h"
#include "local_ai_hardware/gguf_files.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace qm::local_ai::hardware {
namespace {

namespace fs = std::filesystem;
using test::GgufBuilder;
using test::RawGguf;

// A 64-bit constant, so that products such as 4 * kGiB (4294967296) don't overflow 32 bits.
constexpr uint64_t kGiB = 1ull << 30;

// gtest builds a new fixture object for each test, so a test starts with its own folder and with
// count_ at 0, and no test sees files another one wrote.
class FactsTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return dir_ / name; }

  // Facts of a header that `fill` writes (after "general.architecture" = "llama").
  std::optional<ModelFacts> facts_of(const std::function<void(GgufBuilder&)>& fill) {
    GgufBuilder b;
    b.str("general.architecture", "llama");
    fill(b);
    // Counting up first names the files m1.gguf, m2.gguf and so on, so a test that calls this in a
    // loop doesn't read back an earlier case's header.
    const fs::path p = file("m" + std::to_string(++count_) + ".gguf");
    b.write(p);
    return read_model_facts(p);
  }

  test::TempDir dir_{"qm-facts"};
  int count_ = 0;
};

TEST_F(FactsTest, CountsAndCacheBytesOfAnHonestHeader) {
  GgufBuilder b;
  test::add_llama_header(b, {.layers = 32, .embd = 4096, .heads = 32, .kv_heads = 8, .ctx = 131072, .vocab = 100});
  // 128 is also what the shape gives by itself, 4096 / 32, so the explicit widths and the derived
  // ones agree here. At two bytes an element they are the two 256s in the sum below.
  b.u32("llama.attention.key_length", 128).u32("llama.attention.value_length", 128);
  // The size counts the hole left for the tensor data too, so file_bytes is checked against the
  // whole file and not just its header.
  const uint64_t size = b.write(file("llama.gguf"));
  const auto facts = read_model_facts(file("llama.gguf"));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->architecture, "llama");
  EXPECT_EQ(facts->file_bytes, size);
  EXPECT_EQ(facts->n_layers, 32u);
  EXPECT_EQ(facts->n_ctx_train, 131072u);
  EXPECT_EQ(facts->kv_bytes_per_token, 131'072u);  // 8 heads x 32 layers x (256 + 256)
}

// One header and the two facts expected of it. A count that is absent or has an unusable type is
// expected as 0; the facts themselves are still returned.
struct CacheCase {
  const char* label;
  std::function<void(GgufBuilder&)> fill;
  uint32_t n_layers;
  uint64_t kv_bytes_per_token;
};

TEST_F(FactsTest, KeyValueCacheBytesPerToken) {
  // Two widths of 128 elements at two bytes each make 512 bytes per key/value head and layer, the
  // unit the expected figures below are built from: 8 heads x 32 layers x 512 = 131072.
  const auto lengths = [](GgufBuilder& b) {
    b.u32("llama.attention.key_length", 128).u32("llama.attention.value_length", 128);
  };
  // The fills hold `lengths` by reference and run later, in the loop below, so it has to stay in
  // scope for as long as this table is used.
  const std::vector<CacheCase> cases = {
      {"integer kv heads", [&](GgufBuilder& b) { b.u32("llama.block_count", 32).u32("llama.attention.head_count_kv", 8); lengths(b); },
       32, 131'072},
      {"full attention every 4th layer",
       [&](GgufBuilder& b) {
         // With an interval of 4, 8 of the 32 layers count: 8 layers x 8 heads x 512 = 32768, a
         // quarter of the figure without the key.
         b.u32("llama.block_count", 32).u32("llama.attention.head_count_kv", 8).u32("llama.full_attention_interval", 4);
         lengths(b);
       },
       32, 32'768},
      {"interval 1 counts every layer",
       [&](GgufBuilder& b) {
         b.u32("llama.block_count", 32).u32("llama.attention.head_count_kv", 8).u32("llama.full_attention_interval", 1);
         lengths(b);
       },
       32, 131'072},
      {"per-layer INT32 heads, negatives as 0",
       [&](GgufBuilder& b) {
         // The heads add up over the layers: 8 + 0 + 0 + 8 = 16. Taken as unsigned, the -1 would
         // add 4294967295 heads instead of none.
         b.u32("llama.block_count", 4).array("llama.attention.head_count_kv", GGUF_TYPE_INT32, std::vector<int32_t>{8, 0, -1, 8});
         lengths(b);
       },
       4, 16 * 512},
      {"per-layer UINT32 heads",
       [&](GgufBuilder& b) {
         // Here the list has an entry for each layer, so the heads are summed, 4 + 2 = 6, and not
         // multiplied by the layer count.
         b.u32("llama.block_count", 2).array("llama.attention.head_count_kv", GGUF_TYPE_UINT32, std::vector<uint32_t>{4, 2});
         lengths(b);
       },
       2, 6 * 512},
      {"a head list shorter than the layers repeats its first entry",
       [&](GgufBuilder& b) {
         b.u32("llama.block_count", 4).array("llama.attention.head_count_kv", GGUF_TYPE_UINT32, std::vector<uint32_t>{3, 9});
         lengths(b);
       },
       4, 12 * 512},
      {"widths from embedding and heads",
       [&](GgufBuilder& b) {
         // Neither length key is present, so the width per head comes from 4096 / 32 = 128 for
         // keys and values alike, which gives the same figure as the explicit lengths.
         b.u32("llama.block_count", 32).u32("llama.attention.head_count_kv", 8).u32("llama.embedding_length", 4096)
             .u32("llama.attention.head_count", 32);
       },
       32, 131'072},
      {"INT32 counts are read",
       [&](GgufBuilder& b) {
         b.i32("llama.block_count", 32).i32("llama.attention.head_count_kv", 8).i32("llama.attention.key_length", 128)
             .i32("llama.attention.value_length", 128);
       },
       32, 131'072},
      {"no widths at all", [&](GgufBuilder& b) { b.u32("llama.block_count", 32).u32("llama.attention.head_count_kv", 8); }, 32, 0},
      {"no kv heads", [&](GgufBuilder& b) { b.u32("llama.block_count", 32); lengths(b); }, 32, 0},
      {"no layers", [&](GgufBuilder& b) { b.u32("llama.attention.head_count_kv", 8); lengths(b); }, 0, 0},
      {"negative layer count is missing",
       [&](GgufBuilder& b) { b.i32("llama.block_count", -3).u32("llama.attention.head_count_kv", 8); lengths(b); }, 0, 0},
      {"UINT64 layer count is missing",
       [&](GgufBuilder& b) { b.u64("llama.block_count", 32).u32("llama.attention.head_count_kv", 8); lengths(b); }, 0, 0},
      {"float head array is missing",
       [&](GgufBuilder& b) {
         // An unusable head list costs just the cache figure: the layer count is read on its own
         // and stays 2.
         b.u32("llama.block_count", 2).array("llama.attention.head_count_kv", GGUF_TYPE_FLOAT32, std::vector<float>{8, 8});
         lengths(b);
       },
       2, 0},
      {"empty head array is missing",
       [&](GgufBuilder& b) {
         // An empty list has no first entry to fall back on, so it counts as no heads at all.
         b.u32("llama.block_count", 2).array("llama.attention.head_count_kv", GGUF_TYPE_UINT32, std::vector<uint32_t>{});
         lengths(b);
       },
       2, 0},
      {"negative integer kv heads are missing",
       [&](GgufBuilder& b) { b.u32("llama.block_count", 2).i32("llama.attention.head_count_kv", -8); lengths(b); }, 2, 0},
      {"saturates instead of wrapping",
       [&](GgufBuilder& b) {
         // Four factors of 2^32 - 1 put the true product near 2^98. A wrapped result could look
         // like a small cache and pass a memory check, hence the expected UINT64_MAX.
         b.u32("llama.block_count", 0xFFFFFFFFu).u32("llama.attention.head_count_kv", 0xFFFFFFFFu)
             .u32("llama.attention.key_length", 0xFFFFFFFFu).u32("llama.attention.value_length", 0xFFFFFFFFu);
       },
       0xFFFFFFFFu, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto facts = facts_of(c.fill);
    // A failed ASSERT leaves the whole test, so the cases after it don't run; it has to come
    // before `facts` is dereferenced.
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->n_layers, c.n_layers);
    EXPECT_EQ(facts->kv_bytes_per_token, c.kv_bytes_per_token);
  }
}

TEST_F(FactsTest, KeysLiveUnderTheArchitecturePrefix) {
  GgufBuilder b;
  // The layer count sits under "llama." while the architecture is "qwen3", so it is expected to be
  // ignored (0 layers), whereas the context length under the matching prefix is read.
  b.str("general.architecture", "qwen3").u32("llama.block_count", 28).u32("qwen3.context_length", 40960);
  b.write(file("q.gguf"));
  auto facts = read_model_facts(file("q.gguf"));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->architecture, "qwen3");
  EXPECT_EQ(facts->n_layers, 0u);
  EXPECT_EQ(facts->n_ctx_train, 40960u);

  // A well-formed header without an architecture still yields facts. With no prefix to look under,
  // the name stays empty and the cache figure 0, which differs from the refusal a broken header
  // gets.
  GgufBuilder none;
  none.u32("general.file_type", 1);
  none.write(file("none.gguf"));
  facts = read_model_facts(file("none.gguf"));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->architecture, "");
  EXPECT_EQ(facts->kv_bytes_per_token, 0u);
}

TEST_F(FactsTest, TinyLlamaModel) {
  test::TinyGgufOptions o;
  o.n_layer = 3;
  o.n_embd = 64;
  o.n_head = 4;
  o.n_head_kv = 2;
  o.n_ctx_train = 1024;
  const auto info = test::write_tiny_gguf(file("tiny.gguf"), o);
  const auto facts = read_model_facts(file("tiny.gguf"));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->architecture, "llama");
  EXPECT_EQ(facts->file_bytes, info.file_size);
  EXPECT_EQ(facts->n_layers, 3u);
  EXPECT_EQ(facts->n_ctx_train, 1024u);
  // 64 / 4 gives heads 16 wide, at two bytes an element for keys and for values: 2 heads x 3
  // layers x 64 = 384 bytes.
  EXPECT_EQ(facts->kv_bytes_per_token, 2u * 3 * (2 * 16 + 2 * 16));
}

TEST_F(FactsTest, FilesThatAreNotModels) {
  {
    // The stream is a temporary, closed at the end of the statement, so the text is on file before
    // it is read below.
    std::ofstream(file("notes.gguf")) << "# not a model\n";
  }
  fs::create_directory(file("folder.gguf"));
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here: a reader that opened it like a plain file would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo(file("pipe.gguf").c_str(), 0600), 0);
  for (const char* name : {"notes.gguf", "folder.gguf", "pipe.gguf", "missing.gguf"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_model_facts(file(name)));
  }
}

// ---- Headers that lie ----

struct LieCase {
  const char* label;
  RawGguf bytes;
  uint64_t file_bytes;  // 0: exactly the bytes; more: a sparse file of this size
  std::string refusal;  // what check_gguf_header says
};

// The refusals are compared as whole texts, so the table also fixes which check answers first. A
// key length of 1 GiB + 1 is "too long" even though the tiny file is shorter as well, while
// exactly 1 GiB in a 4 GiB file runs into the header limit.
std::vector<LieCase> lying_headers() {
  // The lambda returns a RawGguf by value although head() returns a reference, so the caller gets
  // a copy and not a reference to a temporary that is gone.
  const auto head = [](uint64_t t, uint64_t kv) { return RawGguf().head(t, kv); };
  const std::string shorter = "GGUF: the file is shorter than its header says";
  // 67108864 is 64 MiB, the limit in force when none is passed. The cases that expect this text
  // use a sparse 4 GiB file, since in a short one the end of the file would be met first.
  const std::string larger = "GGUF header larger than 67108864 bytes";
  // One tensor description of `dims`, followed by a data area of 64 bytes.
  const auto one_tensor = [&](const std::string& name, std::vector<uint64_t> dims, uint32_t type, uint64_t offset) {
    RawGguf r = head(1, 0).str(name).u32(static_cast<uint32_t>(dims.size()));
    for (const uint64_t d : dims) r.u64(d);
    // The zeros cover the padding up to the 32-byte boundary as well as the data. With a
    // one-letter name and one dimension the header ends at 57, the data starts at 64 and the file
    // ends at 153, so offset 32 lies inside the file and 4096 beyond it.
    return r.u32(type).u64(offset).bytes(std::string(96, '\0'));
  };
  // An array holding an array holding ... `depth` arrays deep, the innermost empty.
  const auto nested = [&](int depth) {
    RawGguf r = head(0, 1).str("x").u32(GGUF_TYPE_ARRAY);
    // The key's value type already opens the outermost array, so the loop adds depth - 1 heads of
    // one element. nested(2) writes one such head and then the empty UINT8 array; nested(5) writes
    // four.
    for (int i = 1; i < depth; ++i) r.u32(GGUF_TYPE_ARRAY).u64(1);
    return r.u32(GGUF_TYPE_UINT8).u64(0);
  };
  // Some figures are chosen for one check. 2^61 elements of 8 bytes are 2^64 bytes, which wraps to
  // 0, so an unguarded size check would let them through. 0x03000000 is version 3 with its bytes
  // reversed. The header with tensor_1d ends at 57, so its aligned data start, 64, lies past the
  // end. 500 million string lengths take 4.0 GB and would fit into 4 GiB, which leaves the string
  // count to refuse them.
  return {
      {"empty file", RawGguf(), 0, shorter},
      {"three bytes", RawGguf().bytes("GGU"), 0, shorter},
      {"wrong magic", RawGguf().bytes("GGUX").u32(3).u64(0).u64(0), 0, "not a GGUF file"},
      {"version 1", RawGguf().bytes("GGUF").u32(1).u64(0).u64(0), 0, "GGUF version 1 isn't handled"},
      {"version 4", RawGguf().bytes("GGUF").u32(4).u64(0).u64(0), 0, "GGUF version 4 isn't handled"},
      {"other byte order", RawGguf().bytes("GGUF").u32(0x03000000).u64(0).u64(0), 0, "GGUF version 50331648 isn't handled"},
      {"cut after the version", RawGguf().bytes("GGUF").u32(3), 0, shorter},
      {"huge key count", head(0, 1ull << 62), 0, "GGUF: more entries than the file can hold"},
      {"negative key count", head(0, UINT64_MAX), 0, "GGUF: more entries than the file can hold"},
      {"huge tensor count", head(1ull << 62, 0), 0, "GGUF: more entries than the file can hold"},
      {"key count beyond the keys", head(0, 3).kv_u32("a", 1), 0, shorter},
      {"key length past the end", head(0, 1).u64(1000).bytes("abc"), 0, shorter},
      {"key length above a GiB", head(0, 1).u64(kGiB + 1).bytes("abc"), 0, "GGUF: string too long"},
      {"key length in a sparse 4 GiB file", head(0, 1).u64(kGiB), 4 * kGiB, larger},
      {"string value length past the end", head(0, 1).str("general.name").u32(GGUF_TYPE_STRING).u64(1ull << 20), 0, shorter},
      {"unknown value type", head(0, 1).str("x").u32(13).u32(0), 0, "GGUF: unknown value type 13"},
      {"array of arrays", nested(2), 0, "GGUF key x holds arrays of arrays"},
      {"arrays five deep", nested(5), 0, "GGUF: arrays nested too deep"},
      {"byte array past the end", head(0, 1).str("x").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT8).u64(1ull << 60), 0, shorter},
      {"u64 array that would overflow", head(0, 1).str("x").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT64).u64(1ull << 61), 0,
       shorter},
      {"a billion bytes in a sparse 4 GiB file",
       head(0, 1).str("x").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT8).u64(kGiB), 4 * kGiB, larger},
      {"500 million empty strings in a sparse 4 GiB file",
       head(0, 1).str("x").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).u64(500'000'000), 4 * kGiB,
       "GGUF header claims 500000000 strings in arrays"},
      {"a million keys in a sparse 4 GiB file", head(0, 1'000'000), 4 * kGiB,
       "GGUF header claims 1000000 key/value pairs"},
      {"five dimensions", one_tensor("t", {1, 1, 1, 1, 1}, GGML_TYPE_F32, 0), 0, "GGUF tensor with 5 dimensions"},
      {"tensor name too long", one_tensor(std::string(64, 'n'), {8}, GGML_TYPE_F32, 0), 0, "GGUF tensor name too long"},
      {"cut inside a tensor", head(1, 0).str("t").u32(2).u64(4), 0, shorter},
      {"alignment zero", head(0, 1).kv_u32("general.alignment", 0), 0, "GGUF: alignment 0"},
      {"alignment three", head(0, 1).kv_u32("general.alignment", 3), 0, "GGUF alignment 3 is not a power of two"},
      {"data start past the end", head(1, 0).tensor_1d("t", 8, GGML_TYPE_F32, 0), 0, "GGUF: no tensor data"},
      {"tensor past the end", one_tensor("t", {8}, GGML_TYPE_F32, 4096), 0, "GGUF: a tensor starts past the end of the file"},
      {"duplicate keys", head(0, 2).kv_u32("a", 1).kv_u32("a", 2), 0, "GGUF key a appears twice"},
      {"empty key", head(0, 1).kv_u32("", 1), 0, "GGUF key is empty"},
      {"alignment of another type", head(0, 1).kv_str("general.alignment", "32"), 0,
       "GGUF alignment of value type 8 isn't handled"},
      {"unknown tensor type", one_tensor("t", {8}, 999, 0), 0, "GGUF tensor t has unknown type 999"},
      {"rows that are not whole blocks", one_tensor("t", {8}, GGML_TYPE_Q8_0, 0), 0, "GGUF tensor t rows are not whole blocks"},
      {"tensor offset out of place", one_tensor("t", {8}, GGML_TYPE_F32, 32), 0,
       "GGUF tensor t is not where the tensors before it end"},
  };
}

TEST_F(FactsTest, LyingHeadersAreRefused) {
  int n = 0;
  for (const auto& c : lying_headers()) {
    SCOPED_TRACE(c.label);
    const fs::path p = file("lie" + std::to_string(++n) + ".gguf");
    // A file_bytes of 0 adds nothing, because write() extends the file just when the total exceeds
    // the bytes it holds.
    c.bytes.write(p, c.file_bytes);
    const auto header = check_gguf_header(p);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.message(), c.refusal);
    // The facts come back without a reason, so the text is checked through check_gguf_header
    // above, and this line checks that the same file yields no facts either.
    EXPECT_FALSE(read_model_facts(p));
  }
}

TEST_F(FactsTest, HeaderLimitsApplyToHonestFilesToo) {
  GgufBuilder b;
  test::add_llama_header(b, {.layers = 2, .embd = 64, .heads = 4, .kv_heads = 4, .ff = 128, .ctx = 512, .vocab = 2000});
  b.write(file("m.gguf"));
  // The file passes under the default limits, so each refusal below comes from the one limit
  // lowered there; the fields not named keep their defaults.
  ASSERT_TRUE(check_gguf_header(file("m.gguf")));
  EXPECT_EQ(check_gguf_header(file("m.gguf"), {.max_header_bytes = 4096}).message(), "GGUF header larger than 4096 bytes");
  // add_llama_header writes ten single values and four arrays, 14 keys in all.
  EXPECT_EQ(check_gguf_header(file("m.gguf"), {.max_key_values = 8}).message(), "GGUF header claims 14 key/value pairs");
  // Nine tensors for each of the two layers, plus the token embedding, the output norm and the
  // output: 2 x 9 + 3 = 21.
  EXPECT_EQ(check_gguf_header(file("m.gguf"), {.max_tensors = 10}).message(), "GGUF header claims 21 tensors");
  // 2000 tokens and 2000 merges. Either array alone is below 3999, so the refusal shows that
  // strings are counted over all arrays together.
  EXPECT_EQ(check_gguf_header(file("m.gguf"), {.max_array_strings = 3999}).message(),
            "GGUF header claims 4000 strings in arrays");
}

TEST_F(FactsTest, HeaderIsReadUpToTheDataOnly) {
  GgufBuilder b;
  test::add_llama_header(b, {.layers = 2, .embd = 64, .heads = 4, .kv_heads = 4, .ff = 128, .ctx = 512, .vocab = 50});
  const uint64_t size = b.write(file("m.gguf"));
  const auto length = check_gguf_header(file("m.gguf"));
  ASSERT_TRUE(length);
  EXPECT_LT(*length, size);
  EXPECT_EQ(*length % 32, 0u);  // up to the aligned start of the tensor data
  // Where llama.cpp's own reader finds the data.
  gguf_init_params params{};
  // Just the metadata is wanted: the tensor data isn't loaded, and gguf_free releases the context
  // even if an ASSERT leaves the test early.
  params.no_alloc = true;
  std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx(gguf_init_from_file(file("m.gguf").c_str(), params), gguf_free);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(gguf_get_data_offset(ctx.get()), *length);
}

// Peak memory of a fresh process that reads the facts of lying files on a sparse 4 GiB file each:
// llama.cpp's reader alone would allocate gigabytes for them.
TEST_F(FactsTest, LyingHeadersCostNoMemory) {
  // Has to be set before EXPECT_EXIT. This style starts the test binary anew for the child, where
  // a plain fork would begin with the memory earlier tests had left in use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<fs::path> files;
  // The last array is sized to end just inside the file: 8 x (2^29 - 8) is 4 GiB less 64 bytes,
  // and the header before it takes 49. The file's end therefore can't be what stops it.
  const std::vector<RawGguf> lies = {
      RawGguf().head(0, 1).str("x").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT8).u64(kGiB),
      RawGguf().head(0, 1).str("x").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).u64(500'000'000),
      RawGguf().head(0, 1).str("x").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_INT64).u64(kGiB / 2 - 8),
  };
  for (size_t i = 0; i < lies.size(); ++i) {
    files.push_back(file("sparse" + std::to_string(i) + ".gguf"));
    lies[i].write(files.back(), 4 * kGiB);
  }
  // The child runs this test afresh in its own folder, and leaves by _exit: it removes that folder itself.
  const auto in_child = [&]() -> int {
    // The exit codes tell the failures apart: 2 if a lying file gave facts, 3 if the memory went
    // over the bound.
    for (const auto& f : files)
      if (read_model_facts(f)) return 2;
    // ru_maxrss is a high-water mark, so asking once after all the reads also catches memory that
    // was allocated and freed again.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss < 200 * 1024 ? 0 : 3;  // kilobytes
  };
  // The result is taken before the folder is removed, and remove_all reports through `ec` instead
  // of throwing, so a failed cleanup doesn't change the exit code the parent checks.
  EXPECT_EXIT(
      {
        const int code = in_child();
        std::error_code ec;
        fs::remove_all(dir_.path(), ec);
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::local_ai::hardware
