// The "vault_password_resolve" command around the resolution: folder, snapshot test, lock, panics.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vault_password/records.h"
#include "vault_password/vault_password.h"
#include "vault_password/testing_fakes.h"

namespace qm::vault_password {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeychain;
using testing::TempDir;

// The candidate a call offers. It becomes the password just when none is stored yet and no vault
// exists.
constexpr const char* kFresh = "fresh-password-for-tests";

TEST(ResolveCommand, NeedsTheAppDataFolder) {
  FakeKeychain keychain;
  // The folder comes in as a result that may already have failed. The command puts its own words
  // in front of that error and stops before it asks the keychain.
  auto result = vault_password_resolve(Result<fs::path>(fail("no home directory")), keychain, kFresh);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), "no app data directory: no home directory");
  EXPECT_EQ(keychain.gets, 0);
}

TEST(ResolveCommand, ReportsAFolderThatCannotBeMade) {
  TempDir dir;
  std::ofstream(dir.path() / "plain-file") << "x";
  FakeKeychain keychain;
  // A path below a plain file can't be created, whoever runs the test, so this also fails for
  // root, where taking away permissions would not.
  auto result = vault_password_resolve(dir.path() / "plain-file" / "data", keychain, kFresh);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), "cannot create app data dir: Not a directory");
}

TEST(ResolveCommand, MakesMissingFoldersAndStoresTheFreshPassword) {
  TempDir dir;
  const fs::path data = dir.path() / "xdg" / "com.quillmoor.quillmoor";
  FakeKeychain keychain;
  // Both "xdg" and the folder inside it are missing, so the whole chain has to be made.
  auto result = vault_password_resolve(data, keychain, kFresh);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(write_resolved(*result), R"({"password":"fresh-password-for-tests","source":"keychain"})");
  EXPECT_TRUE(fs::is_directory(data));
  // The fallback file is for when the keychain can't be used; after a successful store there must
  // be no second copy on disk.
  EXPECT_FALSE(fs::exists(data / kFallbackFileName));

  // A stored password wins over a new candidate. Otherwise a second start would lose the password
  // that the vault was made with.
  auto again = vault_password_resolve(data, keychain, "a-different-candidate");
  ASSERT_TRUE(again) << again.message();
  EXPECT_EQ(again->password.view(), kFresh);
}

TEST(ResolveCommand, SeesTheVaultSnapshotInTheFolder) {
  TempDir dir;
  // The file's presence is what counts here, not its content. With a vault there, a fresh password
  // would not open it, so both cases below must fail rather than make one up.
  std::ofstream(dir.path() / kSnapshotFileName) << "vault";
  FakeKeychain unreadable;
  unreadable.read_error = "no secret service";
  auto result = vault_password_resolve(dir.path(), unreadable, kFresh);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), "keychain-unreadable: no secret service");

  // This keychain can be read but has no entry, which is a different error from one that can't be
  // read at all.
  FakeKeychain empty;
  auto missing = vault_password_resolve(dir.path(), empty, kFresh);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message().rfind("vault-password-missing: ", 0), 0u);
  // The candidate must not be stored anywhere, neither in the keychain nor in the fallback file. A
  // later call would take it for the real password.
  EXPECT_EQ(empty.sets, 0);
  EXPECT_FALSE(fs::exists(dir.path() / kFallbackFileName));
}

TEST(ResolveCommand, APanicBecomesTheTaskFailureAndTheLockIsTakenOver) {
  TempDir dir;
  FakeKeychain exploding;
  exploding.throw_on_get = true;
  // The exception doesn't reach the caller. It comes back as an ordinary error whose text holds
  // the place and the original message.
  auto failed = vault_password_resolve(dir.path(), exploding, kFresh);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message().rfind("vault password task failed: panic at ", 0), 0u) << failed.message();
  EXPECT_NE(failed.message().find("credential store exploded"), std::string::npos);
  // The lock was held when the call blew up, so it stays marked as poisoned. The next call must
  // take it over and clear the mark, or one failure would block all later calls.
  EXPECT_TRUE(vault_password_lock().poisoned());

  FakeKeychain keychain;
  auto next = vault_password_resolve(dir.path(), keychain, kFresh);
  ASSERT_TRUE(next) << next.message();
  EXPECT_EQ(next->password.view(), kFresh);
  EXPECT_FALSE(vault_password_lock().poisoned());
}

TEST(ResolveCommand, ConcurrentCallsAgreeOnOnePassword) {
  TempDir dir;
  FakeKeychain keychain;
  constexpr int kCalls = 8;
  // Sized in advance so that each thread writes to a slot of its own; growing the vector from the
  // threads would be a race.
  std::vector<std::string> passwords(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value, since the loop changes it while threads are running.
    threads.emplace_back([&, i] {
      auto r = vault_password_resolve(dir.path(), keychain, "candidate-number-" + std::to_string(i));
      passwords[i] = r ? std::string(r->password.view()) : r.message();
    });
  }
  for (auto& t : threads) t.join();
  // Each call brings its own candidate, so one value in the set means that the first to store won
  // and the others read it back. A failed call leaves its error text in the list and would show as
  // a second value.
  EXPECT_EQ(std::set<std::string>(passwords.begin(), passwords.end()).size(), 1u) << passwords[0];
  EXPECT_EQ(keychain.sets, 1);
  // The right result alone could be luck; this shows that no two calls were inside the keychain at
  // once.
  EXPECT_FALSE(keychain.overlapped);
}

}  // namespace
}  // namespace qm::vault_password
