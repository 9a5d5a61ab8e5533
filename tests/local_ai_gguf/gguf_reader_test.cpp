// The GGUF reader itself: what it keeps of each entry, and the bounds it reads within.
#include "local_ai/gguf/gguf_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "local_ai_hardware/gguf_files.h"
#include "support/temp_dir.h"

namespace qm::local_ai::gguf {
namespace {

namespace fs = std::filesystem;
using test::RawGguf;

class GgufReaderTest : public ::testing::Test {
 protected:
  // Reads the metadata of `bytes` written to a file, raw entries kept.
  Result<GgufMetadata> metadata(const RawGguf& bytes, uint64_t sparse_size = 0) {
    const fs::path p = dir_.path() / ("f" + std::to_string(++n_) + ".gguf");
    bytes.write(p, sparse_size);
    fd_ = UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    reader_.emplace(fd_.get(), fs::file_size(p));
    return read_gguf_metadata(*reader_, /*keep_raw=*/true);
  }

  test::TempDir dir_{"qm-gguf-reader"};
  UniqueFd fd_;
  std::optional<GgufReader> reader_;
  int n_ = 0;
};

TEST_F(GgufReaderTest, EntriesKeepTheirBytesAndTheLaterOfTwoKeysWins) {
  const std::string first = RawGguf().str("a").u32(kGgufUint32).u32(7).data();
  const std::string array = RawGguf().str("heads").u32(kGgufArray).u32(kGgufInt32).u64(3).u32(8).u32(0xFFFFFFFF).u32(4).data();
  const std::string text = RawGguf().str("name").u32(kGgufString).str("caf\xc3\xa9").data();
  const std::string later = RawGguf().str("a").u32(kGgufFloat32).f32(0.5f).data();
  const auto meta = metadata(RawGguf().head(0, 4).bytes(first).bytes(array).bytes(text).bytes(later));
  ASSERT_TRUE(meta) << meta.message();
  ASSERT_EQ(meta->entries.size(), 4u);
  EXPECT_EQ(meta->entries[0].raw, first);
  EXPECT_EQ(meta->entries[1].raw, array);
  EXPECT_EQ(meta->entries[2].raw, text);
  EXPECT_EQ(meta->entries[3].raw, later);
  EXPECT_EQ(meta->values.size(), 3u);
  EXPECT_EQ(meta->find("a")->f32(), 0.5f);
  EXPECT_FALSE(meta->find("a")->u32());
  EXPECT_EQ(*meta->find("name")->string(), "caf\xc3\xa9");
  const GgufValue* heads = meta->find("heads");
  EXPECT_EQ(heads->element_type, kGgufInt32);
  EXPECT_EQ(heads->count, 3u);
  // The elements start after the header (24), the key (8 + 5) and the array's type and head (4 + 4 + 8).
  EXPECT_EQ(heads->elements_at, 24u + first.size() + 13 + 16);
  EXPECT_EQ(meta->alignment().value(), kGgufDefaultAlignment);
}

TEST_F(GgufReaderTest, LimitsAndTheFileBoundWhatIsRead) {
  // A string array in a sparse 1 GiB file: bounded by the header limit before anything is read.
  const RawGguf lie = RawGguf().head(0, 1).str("x").u32(kGgufArray).u32(kGgufUint64).u64(1ull << 26);
  const fs::path p = dir_.path() / "sparse.gguf";
  lie.write(p, 1ull << 30);
  const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  GgufReader limited(fd.get(), 1ull << 30, {.max_header_bytes = 1 << 20});
  EXPECT_EQ(read_gguf_metadata(limited, false).message(), "GGUF header larger than 1048576 bytes");
  GgufReader unlimited(fd.get(), 1ull << 30);
  const auto read = read_gguf_metadata(unlimited, false);  // 512 MiB of zeros, stepped over
  ASSERT_TRUE(read) << read.message();
  EXPECT_EQ(unlimited.position(), lie.size() + (1ull << 29));
}

}  // namespace
}  // namespace qm::local_ai::gguf
