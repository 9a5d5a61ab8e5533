// Against a real Secret Service (GNOME Keyring on a private session bus), and against a bus where
// no Secret Service answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "core/atomic_file.h"
#include "core/log.h"
#include "desktop/x11.h"
#include "vault_password/records.h"
#include "vault_password/secret_service.h"
#include "vault_password/vault_password.h"
#include "vault_password/secret_service_fixture.h"
#include "vault_password/testing_fakes.h"

namespace qm::vault_password {
namespace {

namespace fs = std::filesystem;
using testing::Keyring;
using testing::Prompter;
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

// The keyring's prompt on the screen: the one top-level window the display shows.
std::optional<qm::testing::TopWindow> shown_prompt(const std::string& display) {
  for (const auto& w : qm::testing::top_windows(display))
    if (w.mapped && !w.override_redirect && w.width > 1) return w;
  return std::nullopt;
}

// Runs `resolve` while a person answers the keyring's prompt: with the keyring's password and
// Return, or with Escape. The answer is given again (after the field is emptied) while the prompt
// stays, as a person would when the first keys went nowhere.
Result<Resolved> answer_prompt(const qm::testing::VirtualDisplay& display, bool unlock,
                               const std::function<Result<Resolved>()>& resolve) {
  auto pending = std::async(std::launch::async, resolve);
  std::optional<std::chrono::steady_clock::time_point> answered;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (pending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    auto prompt = shown_prompt(display.name());
    if (!prompt || (answered && std::chrono::steady_clock::now() - *answered < std::chrono::seconds(5))) continue;
    if (!qm::testing::focus_window(display.name(), prompt->id)) continue;
    if (unlock) {
      qm::testing::press_keys(display.name(), {"Control_L", "a"});
      qm::testing::press_keys(display.name(), {"BackSpace"});
      qm::testing::type_text(display.name(), Keyring::kPassword);
      qm::testing::press_keys(display.name(), {"Return"});
    } else {
      qm::testing::press_keys(display.name(), {"Escape"});
    }
    answered = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(answered) << "no prompt was shown";
  if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return fail("<never answered>");
  return pending.get();
}

TEST_F(SecretService, ALockedKeyringIsUnlockedThroughItsPromptOrReportedAsDeclined) {
  qm::testing::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no virtual display (Xvfb) here";
  Keyring keyring;
  SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.set(Secret(kFresh)));
  // The vault exists, so a missing password would be refused rather than replaced.
  std::FILE* hold = std::fopen((dir_.path() / kSnapshotFileName).c_str(), "w");
  ASSERT_NE(hold, nullptr);
  std::fclose(hold);
  auto resolve = [&] { return vault_password_resolve(dir_.path(), keychain, kOtherFresh); };

  // Declined: the store says the keyring stayed locked, and nothing new is made.
  ASSERT_EQ(keyring.lock(), "");
  {
    Prompter prompter(display.name());
    auto declined = answer_prompt(display, false, resolve);
    ASSERT_FALSE(declined) << "got a password from " << source_name(declined->source);
    EXPECT_EQ(declined.message(), "keychain-unreadable: " + std::string(kKeyringStayedLocked));
  }
  EXPECT_FALSE(fs::exists(dir_.path() / kFallbackFileName));

  // Unlocked with the keyring's password: the stored password, from the keyring.
  {
    Prompter prompter(display.name());
    auto unlocked = answer_prompt(display, true, resolve);
    ASSERT_TRUE(unlocked) << unlocked.message();
    EXPECT_EQ(unlocked->password.view(), kFresh);
    EXPECT_EQ(unlocked->source, VaultPasswordSource::keychain);
  }
  // Unlocked now, it answers without a prompt.
  auto again = keychain.get();
  ASSERT_TRUE(again && again->has_value()) << (again ? "none" : again.message());
  EXPECT_EQ((*again)->view(), kFresh);
  EXPECT_FALSE(fs::exists(dir_.path() / kFallbackFileName));
}

}  // namespace
}  // namespace qm::vault_password
