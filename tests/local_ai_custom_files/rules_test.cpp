// The id and path rules of user-added models and the store folders of each runtime.
#include "local_ai/custom_files/rules.h"

#include <gtest/gtest.h>

namespace qm::local_ai::custom_files {
namespace {

TEST(CustomRules, Ids) {
  // The prefix is 7 bytes, so 7 + 88 = 95 is the longest id accepted; the list of bad ids adds one
  // more byte and is refused at 96.
  const std::string longest = "custom-" + std::string(88, 'x');  // 95 bytes
  const std::vector<std::string> good = {"custom-a", longest, "custom-my_model.v2-q4"};
  for (const auto& id : good) {
    auto r = check_custom_id(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(*r, id);
  }
  // Covers an empty name after the prefix, capital letters, a double dot, both separators, a
  // space, a prefix that is not at the start, and a non-ASCII letter.
  const std::vector<std::string> bad = {"custom-", longest + "x", "Custom-x", "custom-A", "custom-a..b", "custom-a/b",
                                        "custom-a\\b", "custom-a b", "xcustom-a", "", "custom-\xc3\xa9"};
  for (const auto& id : bad) {
    auto r = check_custom_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.message(), "invalid custom model id: " + id);
  }
}

TEST(CustomRules, Paths) {
  const std::string part199(199, 'p');
  // These sit on the limits: eight parts, 199 bytes in one part, and 199 + 1 + 199 + 1 + 111 = 511
  // bytes in all. Capital letters are allowed here, unlike in ids.
  const std::vector<std::string> good = {
      "model.safetensors", "text_encoder/model.safetensors", "a/b/c/d/e/f/g/h", part199,
      // 511 bytes in 3 parts
      std::string(199, 'a') + "/" + std::string(199, 'b') + "/" + std::string(111, 'c'), "A-Z_0.9"};
  for (const auto& p : good) {
    auto r = check_custom_path(p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(*r, p);
  }
  // Nine parts, a part of 200 bytes and a total of 512 bytes each go one past a limit. The others
  // include empty parts, leading dots, double dots, a backslash and a colon.
  const std::vector<std::string> bad = {
      "a/b/c/d/e/f/g/h/i", "/a", "a//b", "a/", ".hidden/x", "a/../b", "a\\b", "..", "a..b", "x/.y", "",
      std::string(199, 'a') + "/" + std::string(199, 'b') + "/" + std::string(112, 'c'),  // 512 bytes
      std::string(200, 'p'), "c:model.bin", "a b", "caf\xc3\xa9"};
  for (const auto& p : bad) {
    auto r = check_custom_path(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.message(), "invalid file path: " + p);
  }
}

// The join applies the same path check first and gives the same message. The test does not create
// the base folder, so joining must not depend on it.
TEST(CustomRules, FilePathJoinsTheParts) {
  auto p = custom_file_path("/store/custom/custom-a", "text_encoder/model.safetensors");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::filesystem::path("/store/custom/custom-a/text_encoder/model.safetensors"));
  auto refused = custom_file_path("/store", "../x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "invalid file path: ../x");
}

// These names are folders on disk, so changing one would cut off models already stored under it.
TEST(CustomRules, RuntimeFolders) {
  EXPECT_EQ(runtime_dir_name(ModelRuntime::text), std::nullopt);
  EXPECT_EQ(runtime_dir_name(ModelRuntime::media), "media");
  EXPECT_EQ(runtime_dir_name(ModelRuntime::stt), "stt");
  EXPECT_EQ(runtime_dir_name(ModelRuntime::tts), "tts");
  EXPECT_EQ(runtime_dir_name(ModelRuntime::ocr), "ocr");
  EXPECT_EQ(runtime_dir_name(ModelRuntime::files), "custom");
}

}  // namespace
}  // namespace qm::local_ai::custom_files
