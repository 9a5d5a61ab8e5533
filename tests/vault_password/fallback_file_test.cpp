// The fallback file on disk: owner-only, replaced whole, messages naming the bare file name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/atomic_file.h"
#include "support/file_size_limit.h"
#include "vault_password/fallback_file.h"
#include "vault_password/records.h"
#include "vault_password/testing_fakes.h"

namespace qm::vault_password {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The mask 07777 drops the file type but keeps setuid, setgid and sticky, so a comparison with
// 0600u fails on a stray special bit too. A failed stat is recorded without ending the test; st
// starts zeroed, so the mode is then 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The umask belongs to the whole process and can only be read by setting it, so the constructor
// swaps in the new one and keeps the old one for the destructor. A mask left behind would change
// the files of later tests.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : previous_(::umask(m)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(FallbackFile, IsOwnerOnlyWhateverTheUmaskOrThePreviousMode) {
  // Mask 077 would turn a file created as 0666 into 0600 by itself; mask 0 would leave it at 0666,
  // so only an explicit mode passes all three rounds.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    UmaskScope umask_scope(mask);
    TempDir dir;
    FallbackFile file(dir.path());
    ASSERT_TRUE(file.set(Secret("first-password")));
    EXPECT_EQ(mode_of(file.path()), 0600u) << "umask " << mask;
    ::chmod(file.path().c_str(), 0644);
    // The file now has mode 0644, and replacing it must not carry that mode over.
    ASSERT_TRUE(file.set(Secret("second-password")));
    EXPECT_EQ(mode_of(file.path()), 0600u) << "umask " << mask;
    auto got = file.get();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->view(), "second-password");
    EXPECT_FALSE(fs::exists(dir.path() / "quillmoor-secret.json.tmp"));
  }
}

TEST(FallbackFile, MissingFileIsNoPasswordAndNothingToDelete) {
  TempDir dir;
  FallbackFile file(dir.path());
  auto got = file.get();
  // Two layers: the result says whether reading worked, the optional inside whether there was a
  // password. A missing file is a success with an empty optional.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(file.remove());
  EXPECT_FALSE(fs::exists(file.path()));
}

TEST(FallbackFile, ReadsAPlainStringMember) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / kFallbackFileName, R"({"vault_pw":"plain \u00e9 text"})"));
  auto got = FallbackFile(dir.path()).get();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->view(), "plain \xc3\xa9 text");
}

TEST(FallbackFile, RefusesWhatIsNotAJsonObject) {
  // Besides other JSON types there are a cut-off object, a byte that is not valid UTF-8, and a
  // well-formed object whose arrays nest 200 deep, which must be refused as well.
  const std::string bad[] = {"[]", "\"text\"", "42", "null", "{\"a\":1", "{\"a\":\"\xff\"}",
                             
                             "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}"};
  for (const auto& content : bad) {
    TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.path() / kFallbackFileName, content));
    FallbackFile file(dir.path());
    auto got = file.get();
    ASSERT_FALSE(got) << content;
    EXPECT_EQ(got.message(), "quillmoor-secret.json is not a JSON object");
    // Neither a write nor a delete may replace a file we could not read.
    EXPECT_EQ(file.set(Secret("new-password")).message(), "quillmoor-secret.json is not a JSON object");
    EXPECT_EQ(file.remove().message(), "quillmoor-secret.json is not a JSON object");
    EXPECT_EQ(*read_file(file.path()), content);
  }
}

TEST(FallbackFile, UnreadableFileIsNamedByItsBareName) {
  TempDir dir;
  // A directory in the file's place makes the read fail even for root, whom a mode of 0000 would
  // not stop.
  fs::create_directory(dir.path() / kFallbackFileName);
  auto got = FallbackFile(dir.path()).get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "cannot read quillmoor-secret.json: Is a directory");
}

TEST(FallbackFile, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  FallbackFile file(dir.path());
  ASSERT_TRUE(file.set(Secret("kept-password")));
  // The lambda confines the limit to this one set(). The new content,
  // {"vault_pw":"lost-password"}, takes 28 bytes, so a limit of 4 stops it partway.
  Status written = [&] {
    // The disk takes no more bytes.
    test::FileSizeLimit full(4);
    return file.set(Secret("lost-password"));
  }();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.message(), "cannot write quillmoor-secret.json: File too large");
  auto got = file.get();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->view(), "kept-password");
}

TEST(FallbackFile, DeleteKeepsOtherMembersOrRemovesTheFile) {
  TempDir dir;
  const auto path = dir.path() / kFallbackFileName;
  ASSERT_TRUE(write_file_atomic(path, R"({"b":{"x":[1,"y"]},"vault_pw":"pw","a":null})"));
  FallbackFile file(dir.path());
  ASSERT_TRUE(file.remove());
  // What remains is rewritten in key order: b came first in the input, a comes first here. The
  // null member and the nested array survive.
  EXPECT_EQ(*read_file(path), R"({"a":null,"b":{"x":[1,"y"]}})");
  EXPECT_EQ(mode_of(path), 0600u);

  // With vault_pw as the only member nothing would remain, so the file itself goes instead of
  // staying as {}.
  ASSERT_TRUE(write_file_atomic(path, R"({"vault_pw":"pw"})"));
  ASSERT_TRUE(file.remove());
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace qm::vault_password
