// The encrypted vault as the page uses it: initialize, clients, records, save, and a restart that
// reads them back; wrong passwords, damaged snapshots and a save killed half-way; the names and
// links of the data folder (never the application's own files, never a settings store's, never
// through a link); and the whole chain from the vault password in a real Secret Service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "plugins/store/store.h"
#include "plugins/stronghold/snapshot.h"
#include "plugins/stronghold/stronghold.h"
#include "support/plugin_app.h"
#include "vault_password/secret_service.h"
#include "vault_password/secret_service_fixture.h"
#include "vault_password/vault_key.h"
#include "vault_password/vault_password.h"

namespace qm::plugins::stronghold {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class VaultTest : public test::PluginAppTest {
 protected:
  shell::testing::Harness start(bool with_store = false) {
    shell::Builder b;
    b.plugin(make_plugin(vault_password::vault_key_from_password));
    if (with_store) b.plugin(store::make_plugin());
    return build(std::move(b));
  }
  fs::path snapshot() const { return data() / "quillmoor-vault.hold"; }
  json base() const { return {{"snapshotPath", snapshot().string()}}; }
  json with(json extra) const {
    json a = base();
    a.update(extra);
    return a;
  }
  shell::headless::CallPtr vault(shell::testing::Harness& h, std::string_view command, const json& args) {
    return call(h, "plugin:stronghold|" + std::string(command), args);
  }
  shell::headless::CallPtr save_record(shell::testing::Harness& h, const json& args, std::string bytes) {
    return call_with_bytes(h, "plugin:stronghold|save_store_record", args, std::move(bytes));
  }

  // A vault with one client and one record, saved.
  void make_vault(const std::string& password, const std::string& record) {
    auto h = start();
    ASSERT_TRUE(vault(h, "initialize", with({{"password", password}}))->ok());
    ASSERT_TRUE(vault(h, "create_client", with({{"client", {99, 108, 105}}}))->ok());
    auto c = save_record(h, with({{"client", {99, 108, 105}}, {"key", "api-key"}}), record);
    ASSERT_TRUE(c->ok()) << c->error();
    c = vault(h, "save", base());
    ASSERT_TRUE(c->ok()) << c->error();
  }
  std::string read_back(const std::string& password) {
    auto h = start();
    auto c = vault(h, "initialize", with({{"password", password}}));
    if (!c->ok()) return "error: " + c->error();
    c = vault(h, "load_client", with({{"client", {99, 108, 105}}}));
    if (!c->ok()) return "error: " + c->error();
    c = vault(h, "get_store_record", with({{"client", {99, 108, 105}}, {"key", "api-key"}}));
    return c->ok() ? c->body : "error: " + c->error();
  }
};

TEST_F(VaultTest, RecordsSurviveARestartAndTheFileIsSealed) {
  const std::string record("sk-\0\xff-secret", 12);
  make_vault("a-long-vault-password-0123", record);
  EXPECT_EQ(read_back("a-long-vault-password-0123"), record);
  const std::string bytes = read_text(snapshot());
  EXPECT_TRUE(bytes.starts_with(std::string(kSnapshotMagic)));
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
  EXPECT_EQ((fs::status(snapshot()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  // A record removed and a missing one answer as such; an unloaded client is refused.
  auto h = start();
  ASSERT_TRUE(vault(h, "initialize", with({{"password", "a-long-vault-password-0123"}}))->ok());
  EXPECT_EQ(vault(h, "get_store_record", with({{"client", "cli"}, {"key", "api-key"}}))->error(),
            "the client is not loaded: create or load it first");
  EXPECT_EQ(vault(h, "load_client", with({{"client", "nobody"}}))->error(), "the vault has no such client");
  ASSERT_TRUE(vault(h, "load_client", with({{"client", "cli"}}))->ok());
  EXPECT_EQ(vault(h, "remove_store_record", with({{"client", "cli"}, {"key", "api-key"}}))->body, record);
  EXPECT_EQ(vault(h, "get_store_record", with({{"client", "cli"}, {"key", "api-key"}}))->body, "null");
  // Saves always use a fresh nonce.
  ASSERT_TRUE(vault(h, "save", base())->ok());
  const std::string first = read_text(snapshot());
  ASSERT_TRUE(vault(h, "save", base())->ok());
  EXPECT_NE(read_text(snapshot()).substr(8, 24), first.substr(8, 24));
}

// The application's exit writes what the page put in the vault and did not save; a vault with
// nothing unsaved is left as it is (every write takes a fresh nonce, so a rewrite would show).
TEST_F(VaultTest, TheExitSavesUnsavedRecordsAndOnlyThem) {
  const std::string record("kept\0at exit", 12);
  {
    auto h = start();
    ASSERT_TRUE(vault(h, "initialize", with({{"password", "a-long-vault-password-0123"}}))->ok());
    ASSERT_TRUE(vault(h, "create_client", with({{"client", {99, 108, 105}}}))->ok());
    ASSERT_TRUE(save_record(h, with({{"client", {99, 108, 105}}, {"key", "api-key"}}), record)->ok());
    ASSERT_FALSE(fs::exists(snapshot()));
    h.app->exit(0);
    ASSERT_TRUE(h.loop->pump_until([&] { return h.loop->quit_called(); }));
  }
  EXPECT_EQ(read_back("a-long-vault-password-0123"), record);

  const std::string saved = read_text(snapshot());
  {
    auto h = start();
    ASSERT_TRUE(vault(h, "initialize", with({{"password", "a-long-vault-password-0123"}}))->ok());
    ASSERT_TRUE(vault(h, "load_client", with({{"client", "cli"}}))->ok());
    EXPECT_EQ(vault(h, "get_store_record", with({{"client", "cli"}, {"key", "api-key"}}))->body, record);
    h.app->exit(0);
    ASSERT_TRUE(h.loop->pump_until([&] { return h.loop->quit_called(); }));
  }
  EXPECT_EQ(read_text(snapshot()), saved);
}

TEST_F(VaultTest, AWrongPasswordOrAFlippedByteIsRefusedAndTheFileKept) {
  make_vault("the-right-password-000001", "value");
  const std::string original = read_text(snapshot());
  EXPECT_EQ(read_back("the-wrong-password-000001"), "error: wrong password or damaged vault snapshot");
  EXPECT_EQ(read_text(snapshot()), original);
  for (size_t at : {size_t{2}, size_t{7}, size_t{10}, size_t{40}, original.size() - 1}) {
    std::string flipped = original;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    write_text(snapshot(), flipped);
    const std::string got = read_back("the-right-password-000001");
    EXPECT_TRUE(got.starts_with("error: ") && got.find("vault snapshot") != std::string::npos) << at << ": " << got;
    EXPECT_EQ(read_text(snapshot()), flipped) << "left as it was";
  }
  write_text(snapshot(), original);
  EXPECT_EQ(read_back("the-right-password-000001"), "value");
}

TEST_F(VaultTest, SnapshotsOutsideTheDataFolderAndUninitializedVaultsAreRefused) {
  auto h = start();
  for (const std::string& p : {(tmp_ / "elsewhere.hold").string(), (data() / ".." / "x.hold").string(), std::string("rel.hold"),
                              data().string()}) {
    auto c = vault(h, "initialize", {{"snapshotPath", p}, {"password", "pw"}});
    EXPECT_TRUE(c->error().starts_with("the vault snapshot must be a file in the application data folder")) << p << ": " << c->error();
  }
  EXPECT_EQ(vault(h, "save", base())->error(), "the vault is not initialized: call initialize first");
}

// The application's own files and the settings store's are never a snapshot, and a file open as a
// store in this run is never opened as a vault, nor the reverse.
TEST_F(VaultTest, OwnFilesAndStoreFilesAreNeverASnapshotNorTheReverse) {
  auto h = start(/*with_store=*/true);
  write_text(data() / ".persisted-scope", std::string(16, '\0'));
  write_text(data() / "quillmoor-secret.json", R"({"vault_pw":"kept"})");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {".persisted-scope", "is a file the application keeps for itself"},
      {"quillmoor-secret.json", "is a file the application keeps for itself"},
      {"session-grants.json", "is a file the application keeps for itself"},
      {"quillmoor-settings.bin", "is a settings store, not a vault snapshot"},
  };
  for (const auto& [name, why] : refused) {
    for (const char* command : {"initialize", "save"}) {
      auto c = vault(h, command, {{"snapshotPath", (data() / name).string()}, {"password", "pw"}});
      EXPECT_EQ(c->error(), name + " " + why) << command;
    }
  }
  EXPECT_EQ(read_text(data() / ".persisted-scope"), std::string(16, '\0'));
  EXPECT_EQ(read_text(data() / "quillmoor-secret.json"), R"({"vault_pw":"kept"})");
  EXPECT_FALSE(fs::exists(data() / "quillmoor-settings.bin"));

  // A store open on a name: the vault is refused it, and the reverse.
  auto c = call(h, "plugin:store|load", {{"path", "prefs.json"}});
  ASSERT_TRUE(c->ok()) << c->error();
  c = vault(h, "initialize", {{"snapshotPath", (data() / "prefs.json").string()}, {"password", "pw"}});
  EXPECT_EQ(c->error(), "prefs.json is open as a settings store, not a vault snapshot");
  ASSERT_TRUE(vault(h, "initialize", {{"snapshotPath", (data() / "keys.hold").string()}, {"password", "pw"}})->ok());
  c = call(h, "plugin:store|load", {{"path", "keys.hold"}});
  EXPECT_EQ(c->error(), "keys.hold is open as a vault snapshot, not a settings store");
  // A snapshot saved is never read as a store in a later run either: it is not a JSON object.
  ASSERT_TRUE(vault(h, "save", {{"snapshotPath", (data() / "keys.hold").string()}})->ok());
  h = shell::testing::Harness();
  auto later = start(/*with_store=*/true);
  c = call(later, "plugin:store|load", {{"path", "keys.hold"}});
  EXPECT_TRUE(c->error().starts_with("the store file keys.hold is damaged")) << c->error();
  EXPECT_TRUE(read_text(data() / "keys.hold").starts_with(std::string(kSnapshotMagic)));
}

// Links planted in the data folder are never followed: a snapshot linked to the secret file is not
// read, one linked outside is not read, and a link put at the snapshot's name after it was opened is
// replaced by the save, not written through.
TEST_F(VaultTest, PlantedLinksInTheDataFolderAreNeverFollowed) {
  auto h = start();
  const fs::path outside = tmp_ / "outside.hold";
  write_text(outside, "outside");
  write_text(data() / "quillmoor-secret.json", R"({"vault_pw":"do-not-read"})");
  fs::create_symlink("quillmoor-secret.json", data() / "secret-link.hold");
  fs::create_symlink(outside, data() / "out-link.hold");
  for (const std::string name : {"secret-link.hold", "out-link.hold"}) {
    auto c = vault(h, "initialize", {{"snapshotPath", (data() / name).string()}, {"password", "pw"}});
    EXPECT_EQ(c->error(), "could not read " + name + ": a link is in the way, and links are not followed here");
  }
  ASSERT_TRUE(vault(h, "initialize", with({{"password", "pw-0123456789abcdef"}}))->ok());
  fs::create_symlink(outside, snapshot());
  ASSERT_TRUE(vault(h, "save", base())->ok());
  EXPECT_FALSE(fs::is_symlink(snapshot()));
  EXPECT_TRUE(read_text(snapshot()).starts_with(std::string(kSnapshotMagic)));
  EXPECT_EQ(read_text(outside), "outside");
  EXPECT_EQ(read_text(data() / "quillmoor-secret.json"), R"({"vault_pw":"do-not-read"})");
}

TEST_F(VaultTest, ASaveKilledHalfWayLeavesOldOrNewContent) {
  const auto key = vault_password::vault_key_from_password("kill-test-password-0000001");
  const Records a = {{"c", {{"k", std::string(1 << 20, 'a')}}}};
  const Records b = {{"c", {{"k", std::string(1 << 20, 'b')}}}};
  ASSERT_TRUE(write_snapshot(snapshot(), a, key));
  for (int round = 0; round < 6; ++round) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      for (int i = 0;; ++i) (void)write_snapshot(snapshot(), i % 2 ? a : b, key);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto records = read_snapshot(snapshot(), key);
    ASSERT_TRUE(records) << "round " << round << ": " << records.message();
    EXPECT_TRUE(*records == a || *records == b) << "round " << round;
  }
}

// The whole chain with the real Secret Service: the vault password resolved (and kept in GNOME
// Keyring), the vault opened with it, a record saved, and after a restart the same password
// resolved again opens the vault and reads the record back.
TEST_F(VaultTest, ThePasswordFromTheSecretServiceOpensTheVaultAcrossRestarts) {
  vault_password::testing::SessionBus::get();
  vault_password::testing::Keyring keyring;
  std::string password;
  {
    vault_password::SecretServiceKeychain keychain;
    auto resolved = vault_password::vault_password_resolve(data(), keychain, "first-fresh-candidate-0001");
    ASSERT_TRUE(resolved) << resolved.message();
    EXPECT_EQ(resolved->source, vault_password::VaultPasswordSource::keychain);
    password = std::string(resolved->password.view());
  }
  make_vault(password, "token-1234");
  {
    vault_password::SecretServiceKeychain keychain;
    auto resolved = vault_password::vault_password_resolve(data(), keychain, "second-fresh-candidate-002");
    ASSERT_TRUE(resolved) << resolved.message();
    EXPECT_EQ(resolved->password.view(), password);
    EXPECT_EQ(read_back(std::string(resolved->password.view())), "token-1234");
  }
}

}  // namespace
}  // namespace qm::plugins::stronghold
