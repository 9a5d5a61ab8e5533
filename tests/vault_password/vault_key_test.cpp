/*
 * Checks vault_key_from_password against digests worked out beforehand with a separate tool, then
 * the comparison, move and clone behaviour of Secret that the key comparisons here rely on.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/ids.h"
#include "vault_password/secret.h"
#include "vault_password/vault_key.h"

namespace qm::vault_password {
namespace {

struct KeyRow {
  std::string password;
  const char* sha256_of_tag_and_password;  // computed with sha256sum
};

TEST(VaultKey, IsSha256OfTheTagThenThePasswordBytes) {
  // The third password starts with a NUL, so its length of 3 is passed explicitly; built from the
  // bare literal it would be empty.
  const KeyRow rows[] = {
      {"correct horse battery staple", "5c855b525cce03612f6cb9610a4fae325c9bebb68cda1473eed8023d6298b200"},
      {"", "ca6956675290497ac4f61e0d63be6acbe99fe14663e57089a4f584c325b58fba"},
      {std::string("\0\xff\xfe", 3), "93d24df882c9c5b0bd4b2c5d20826961d6829d456b237a86ea718aa6f2003837"},
  };
  for (const auto& row : rows) {
    Secret key = vault_key_from_password(row.password);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(to_hex(key.view()), row.sha256_of_tag_and_password);
  }
}

TEST(VaultKey, SamePasswordSameKeyOtherPasswordOtherKey) {
  EXPECT_TRUE(vault_key_from_password("one password") == vault_key_from_password("one password"));
  // The two passwords differ in their last letter alone.
  EXPECT_FALSE(vault_key_from_password("one password") == vault_key_from_password("one passwore"));
}

TEST(SecretBytes, CompareByLengthAndEveryByte) {
  EXPECT_TRUE(Secret("abc") == Secret("abc"));
  EXPECT_FALSE(Secret("abc") == Secret("abd"));
  // "abc" is a prefix of "abcd", so comparing just the shared three bytes would wrongly call them
  // equal.
  EXPECT_FALSE(Secret("abc") == Secret("abcd"));
  EXPECT_TRUE(Secret("") == Secret());
  Secret moved_from("xyz");
  Secret taken = std::move(moved_from);
  EXPECT_EQ(taken.view(), "xyz");
  // Moving has to empty the source, so that the bytes have one owner.
  EXPECT_TRUE(moved_from.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(taken.clone().view(), "xyz");
}

}  // namespace
}  // namespace qm::vault_password
