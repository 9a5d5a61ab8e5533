// Against a real Secret Service (GNOME Keyring on a private session bus), and against a bus where
// no Secret Service answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/atomic_file.h"
#include "core/log.h"
#include "vault_password/records.h"
#include "vault_password/secret_service.h"
#include "vault_password/vault_password.h"
#include "vault_password/secret_service_fixture.h"
#include "vault_password/testing_fakes.h"

namespace qm::vault_password {
namespace {

namespace fs = std::filesystem;
using testing::Keyring;
using testing::SessionBus;
using testing::TempDir;

constexpr const char* kFresh = "Fresh-Vault-Password-7f3a9c";
constexpr const char* kOtherFresh = "Other-Candidate-Password-42b1";

// What the item in the keyring holds, read by another Secret Service client.
std::string lookup_with_secret_tool() {
  std::string command = std::string("secret-tool lookup service ") + kKeychainService + " account " +
                        kKeychainAccount + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Captures the log facade and standard error for the whole test and checks no secret reached them.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionBus::get();
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    for (const char* secret : {kFresh, kOtherFresh}) {
      EXPECT_FALSE(capture_.contains(secret)) << secret;
      EXPECT_EQ(stderr_text.find(secret), std::string::npos) << secret;
    }
  }
  log::Capture capture_;
  TempDir dir_;
};

TEST_F(SecretService, StoresAndReadsThePasswordInGnomeKeyring) {
  Keyring keyring;
  SecretServiceKeychain keychain;
  auto empty = keychain.get();
  ASSERT_TRUE(empty) << empty.message();
  EXPECT_FALSE(empty->has_value());

  auto first = vault_password_resolve(dir_.path(), keychain, kFresh);
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(write_resolved(*first), std::string(R"({"password":")") + kFresh + R"(","source":"keychain"})");
  EXPECT_FALSE(fs::exists(dir_.path() / kFallbackFileName));
  EXPECT_EQ(lookup_with_secret_tool(), kFresh);

  auto again = vault_password_resolve(dir_.path(), keychain, kOtherFresh);
  ASSERT_TRUE(again) << again.message();
  EXPECT_EQ(again->password.view(), kFresh);
  EXPECT_EQ(again->source, VaultPasswordSource::keychain);

  // Bytes that are not text survive the trip too.
  const std::string binary("\0\x01\xffpw", 5);
  ASSERT_TRUE(keychain.set(Secret(binary)));
  auto back = keychain.get();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->view(), binary);
}

TEST_F(SecretService, FallsBackToAnOwnerOnlyFileWithoutAServiceAndMovesItLater) {
  ASSERT_FALSE(SessionBus::get().has_owner("org.freedesktop.secrets"));
  SecretServiceKeychain keychain;
  auto unreadable = keychain.get();
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.message().empty());

  auto first = vault_password_resolve(dir_.path(), keychain, kFresh);
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(first->password.view(), kFresh);
  EXPECT_EQ(first->source, VaultPasswordSource::file);
  const fs::path file = dir_.path() / kFallbackFileName;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*read_file(file), std::string(R"({"vault_pw":")") + kFresh + R"("})");
  EXPECT_EQ(capture_.messages(log::Level::warn, kLogTarget),
            std::vector<std::string>{"credential store unreadable: " + unreadable.message()});

  // With a vault on disk, no service and no file password, nothing new is made.
  {
    TempDir other;
    std::FILE* hold = std::fopen((other.path() / kSnapshotFileName).c_str(), "w");
    ASSERT_NE(hold, nullptr);
    std::fclose(hold);
    auto refused = vault_password_resolve(other.path(), keychain, kOtherFresh);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(), "keychain-unreadable: " + unreadable.message());
  }

  // Once a Secret Service answers, the password moves into it and the file goes away.
  Keyring keyring;
  auto moved = vault_password_resolve(dir_.path(), keychain, kOtherFresh);
  ASSERT_TRUE(moved) << moved.message();
  EXPECT_EQ(moved->password.view(), kFresh);
  EXPECT_EQ(moved->source, VaultPasswordSource::keychain);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(lookup_with_secret_tool(), kFresh);
}

}  // namespace
}  // namespace qm::vault_password
