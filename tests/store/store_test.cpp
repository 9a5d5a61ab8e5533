// The key-value store plugin as the page uses it: handles, entries, change events, saving (atomic,
// debounced, never over a damaged file), the settings file the set-up hook reads, a save killed
// half-way, and the names and links of the data folder: plain names only, never the application's
// own files or the vault's, never through a link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "file_scope/grants.h"
#include "file_scope/persisted.h"
#include "file_scope/scope.h"
#include "plugins/store/store.h"
#include "support/plugin_app.h"

namespace qm::plugins::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StoreTest : public test::PluginAppTest {
 protected:
  shell::testing::Harness start(bool open_acl = false) {
    shell::Builder b;
    b.plugin(make_plugin());
    return build(std::move(b), open_acl);
  }
  uint64_t load(shell::testing::Harness& h, const std::string& path, json options = json::object()) {
    auto c = call(h, "plugin:store|load", {{"path", path}, {"options", options}});
    EXPECT_TRUE(c->ok()) << c->error();
    return c->ok() ? c->json().get<uint64_t>() : 0;
  }
  json ask(shell::testing::Harness& h, std::string_view command, json args) {
    auto c = call(h, std::string("plugin:store|") + std::string(command), args);
    EXPECT_TRUE(c->ok()) << command << ": " << c->error();
    return c->ok() ? c->json() : json();
  }
};

TEST_F(StoreTest, EntriesDefaultsAndChangeEvents) {
  auto h = start();
  h.page().listen(std::string(kChangeEvent));
  const auto rid = load(h, "prefs.json", {{"defaults", {{"theme", "dark"}}}, {"autoSave", false}});
  EXPECT_EQ(ask(h, "get", {{"rid", rid}, {"key", "theme"}}), json::array({"dark", true}));
  EXPECT_EQ(ask(h, "get", {{"rid", rid}, {"key", "nope"}}), json::array({nullptr, false}));
  ask(h, "set", {{"rid", rid}, {"key", "size"}, {"value", {{"w", 3}}}});
  EXPECT_EQ(ask(h, "has", {{"rid", rid}, {"key", "size"}}), true);
  EXPECT_EQ(ask(h, "keys", {{"rid", rid}}), json::array({"size", "theme"}));
  EXPECT_EQ(ask(h, "values", {{"rid", rid}}), json::array({{{"w", 3}}, "dark"}));
  EXPECT_EQ(ask(h, "entries", {{"rid", rid}}), json::parse(R"([["size",{"w":3}],["theme","dark"]])"));
  EXPECT_EQ(ask(h, "length", {{"rid", rid}}), 2);
  EXPECT_EQ(ask(h, "delete", {{"rid", rid}, {"key", "size"}}), true);
  EXPECT_EQ(ask(h, "delete", {{"rid", rid}, {"key", "size"}}), false);
  ask(h, "set", {{"rid", rid}, {"key", "theme"}, {"value", "light"}});
  ask(h, "reset", {{"rid", rid}});
  EXPECT_EQ(ask(h, "entries", {{"rid", rid}}), json::parse(R"([["theme","dark"]])"));
  ask(h, "clear", {{"rid", rid}});
  EXPECT_EQ(ask(h, "length", {{"rid", rid}}), 0);
  h.loop->pump();

  std::vector<json> seen;
  for (const auto& e : h.page().events()) seen.push_back(e.payload);
  const std::vector<json> expected = {
      {{"path", "prefs.json"}, {"resourceId", rid}, {"key", "size"}, {"value", {{"w", 3}}}, {"exists", true}},
      {{"path", "prefs.json"}, {"resourceId", rid}, {"key", "size"}, {"value", nullptr}, {"exists", false}},
      {{"path", "prefs.json"}, {"resourceId", rid}, {"key", "theme"}, {"value", "light"}, {"exists", true}},
      {{"path", "prefs.json"}, {"resourceId", rid}, {"key", "theme"}, {"value", "dark"}, {"exists", true}},
      {{"path", "prefs.json"}, {"resourceId", rid}, {"key", "theme"}, {"value", nullptr}, {"exists", false}},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(fs::exists(data() / "prefs.json")) << "auto-save was off and nothing asked to save";
  ask(h, "save", {{"rid", rid}});
  EXPECT_EQ(json::parse(read_text(data() / "prefs.json")), json::object());
}

TEST_F(StoreTest, AutoSaveWritesOnceChangesStopAndTheStoreIsShared) {
  auto h = start();
  const auto rid = load(h, "state.json", {{"autoSave", 50}});
  for (int i = 0; i < 20; ++i) ask(h, "set", {{"rid", rid}, {"key", "n"}, {"value", i}});
  const fs::path file = data() / "state.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(fs::exists(file) && read_text(file).find("19") != std::string::npos) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(json::parse(read_text(file)), json({{"n", 19}}));
  // The same file loaded again is the same store, and get_store finds it.
  EXPECT_EQ(load(h, "state.json"), rid);
  EXPECT_EQ(ask(h, "get_store", {{"path", "state.json"}}), rid);
  EXPECT_EQ(ask(h, "get_store", {{"path", "other.json"}}), nullptr);
  // A fresh start reads what was saved.
  auto h2 = start();
  const auto again = load(h2, "state.json");
  EXPECT_EQ(ask(h2, "get", {{"rid", again}, {"key", "n"}}), json::array({19, true}));
}

TEST_F(StoreTest, ADamagedFileIsReportedAndNeverOverwritten) {
  auto h = start();
  for (const std::string bad : {"{not json", "[1,2]", "\"text\""}) {
    write_text(data() / "broken.json", bad);
    auto c = call(h, "plugin:store|load", {{"path", "broken.json"}});
    EXPECT_FALSE(c->ok());
    EXPECT_TRUE(c->error().starts_with("the store file broken.json is damaged")) << c->error();
    EXPECT_EQ(read_text(data() / "broken.json"), bad);
  }
  // Damaged after it was loaded: reload says so, and auto-save leaves the file alone.
  const auto rid = load(h, "later.json", {{"autoSave", 1}});
  write_text(data() / "later.json", "{oops");
  auto c = call(h, "plugin:store|reload", {{"rid", rid}});
  EXPECT_TRUE(c->error().starts_with("the store file later.json is damaged")) << c->error();
  ask(h, "set", {{"rid", rid}, {"key", "k"}, {"value", 1}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // give a wrong auto-save its chance
  h.loop->pump();
  EXPECT_EQ(read_text(data() / "later.json"), "{oops");
}

TEST_F(StoreTest, PathsOutsideTheDataFolderAndOtherWindowsHandlesAreRefused) {
  auto h = start(/*open_acl=*/true);
  for (const std::string path : {"../escape.json", "/etc/passwd", "a/../../b.json", "", "./x.json", "sub/x.json",
                                 "x.json/", ".", ".."}) {
    auto c = call(h, "plugin:store|load", {{"path", path}});
    EXPECT_TRUE(c->error().starts_with("the store path must be a file name inside the application data folder"))
        << path << ": " << c->error();
  }
  const auto rid = load(h, "mine.json");
  auto c = call(h, "plugin:store|get", {{"rid", rid}, {"key", "x"}}, "splashscreen");
  EXPECT_EQ(c->error(), "resource id " + std::to_string(rid) + " is invalid");
  c = call(h, "plugin:store|get", {{"rid", 99999}, {"key", "x"}});
  EXPECT_EQ(c->error(), "resource id 99999 is invalid");
}

// The application's own files in the data folder and the vault's snapshot are never a store: the
// load is refused before anything is read or made, and the files stay as they were.
TEST_F(StoreTest, TheApplicationsOwnFilesAndTheVaultsAreRefused) {
  auto h = start();
  write_text(data() / "quillmoor-secret.json", R"({"vault_pw":"kept"})");
  write_text(data() / ".persisted-scope", std::string(16, '\0'));
  const std::string own = "is a file the application keeps for itself";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quillmoor-secret.json", own},
      {"quillmoor-secret.json.tmp", own},
      {".persisted-scope", own},
      {".persisted-scope.tmp", own},
      {"session-grants.json", own},
      {std::string(file_scope::kFolderSyncDone), own},
      {"http-cookies.txt", own},
      {"local-models", own},
      {".prefs.json.quillmoor-tmp-123-0123abcd", own},
      {"quillmoor-vault.hold", "is a vault snapshot, not a settings store"},
  };
  for (const auto& [name, why] : cases) {
    auto c = call(h, "plugin:store|load", {{"path", name}});
    EXPECT_EQ(c->error(), name + " " + why);
    EXPECT_EQ(call(h, "plugin:store|get_store", {{"path", name}})->error(), name + " " + why);
  }
  EXPECT_EQ(read_text(data() / "quillmoor-secret.json"), R"({"vault_pw":"kept"})");
  EXPECT_EQ(read_text(data() / ".persisted-scope"), std::string(16, '\0'));
  for (const auto& [name, why] : cases) {
    if (name != "quillmoor-secret.json" && name != ".persisted-scope") {
      EXPECT_FALSE(fs::exists(data() / name)) << name;
    }
  }
}

// Links planted in the data folder are never followed: not to the secret file beside the store,
// not out of the folder, and a link put at the name after the load is replaced by the save, not
// written through.
TEST_F(StoreTest, PlantedLinksInTheDataFolderAreNeverFollowed) {
  auto h = start();
  const fs::path outside = tmp_ / "outside.json";
  write_text(outside, R"({"outside":true})");
  write_text(data() / "quillmoor-secret.json", R"({"vault_pw":"do-not-read"})");
  fs::create_symlink("quillmoor-secret.json", data() / "secret-link.json");
  fs::create_symlink(outside, data() / "out-link.json");
  for (const std::string name : {"secret-link.json", "out-link.json"}) {
    auto c = call(h, "plugin:store|load", {{"path", name}});
    EXPECT_EQ(c->error(), "could not read " + name + ": a link is in the way, and links are not followed here");
  }
  const auto rid = load(h, "late.json", {{"autoSave", false}});
  ask(h, "set", {{"rid", rid}, {"key", "k"}, {"value", 1}});
  fs::create_symlink(outside, data() / "late.json");
  ask(h, "save", {{"rid", rid}});
  EXPECT_FALSE(fs::is_symlink(data() / "late.json"));
  EXPECT_EQ(json::parse(read_text(data() / "late.json")), json({{"k", 1}}));
  EXPECT_EQ(read_text(outside), R"({"outside":true})");
  EXPECT_EQ(read_text(data() / "quillmoor-secret.json"), R"({"vault_pw":"do-not-read"})");
  auto c = call(h, "plugin:store|reload", {{"rid", rid}});
  EXPECT_TRUE(c->ok()) << c->error();
}

TEST_F(StoreTest, TheSplashScreenHasNoAccess) {
  auto h = start();
  auto c = call(h, "plugin:store|load", {{"path", "x.json"}}, "splashscreen");
  EXPECT_EQ(c->error(), "Command plugin:store|load not allowed by ACL");
}

// The page's settings written through the store are what the set-up hook reads: a Folder Sync
// folder the user granted before is granted with everything inside it at the next start, once.
// (The first run is one that did not do the once-per-install step yet: a fresh install with no
// settings marks it done at once.)
TEST_F(StoreTest, SettingsWrittenByThePageGiveTheFolderSyncGrantAtTheNextStart) {
  const fs::path film = home_ / "Film";
  fs::create_directories(film / "media");
  auto run = [&](bool folder_sync_step = true) {
    shell::Builder b;
    b.plugin(file_scope::make_fs_plugin(permissions::compiled_table().global_scopes.at("fs")));
    b.plugin(make_plugin());
    auto h = build(std::move(b));
    file_scope::forbid_private_files(*h.app);
    file_scope::drop_run_grants(*h.app);
    EXPECT_TRUE(h.app->add_plugin(file_scope::make_persistence_plugin()));
    if (folder_sync_step) file_scope::upgrade_folder_sync_grants(*h.app);
    return h;
  };
  {
    auto h = run(false);
    ASSERT_TRUE(file_scope::scope_of(*h.app)->allow_directory(film, false));
    const auto rid = load(h, std::string(file_scope::kSettingsFile));
    ask(h, "set", {{"rid", rid}, {"key", "filesDestinationPath"}, {"value", {{"path", film.string()}}}});
    ask(h, "save", {{"rid", rid}});
    EXPECT_FALSE(file_scope::is_path_in_scope(*h.app, film / "media" / "deep" / "clip.mp4"));
  }
  {
    auto h = run();
    EXPECT_TRUE(file_scope::is_path_in_scope(*h.app, film / "media" / "deep" / "clip.mp4"));
    EXPECT_EQ(read_text(data() / file_scope::kFolderSyncDone), "done");
  }
  // Once: the done marker stands, and a later start does not look at the settings again.
  fs::remove_all(film);
  auto h = run();
  EXPECT_EQ(read_text(data() / file_scope::kFolderSyncDone), "done");
  EXPECT_FALSE(fs::exists(data() / file_scope::kFolderSyncPending));
}

// A save killed at any moment leaves the old or the new content, never a torn file.
TEST_F(StoreTest, ASaveKilledHalfWayLeavesOldOrNewContent) {
  const fs::path file = data() / "big.json";
  const std::string a(2 << 20, 'a'), b(2 << 20, 'b');
  {
    Store first(file, "big.json", json::object(), std::nullopt);
    first.set("v", a);
    ASSERT_TRUE(first.save());
  }
  for (int round = 0; round < 6; ++round) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      auto store = std::make_shared<Store>(file, "big.json", json::object(), std::nullopt);
      for (int i = 0;; ++i) {
        store->set("v", i % 2 ? a : b);
        (void)store->save();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto parsed = json::parse(read_text(file), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "torn file in round " << round;
    const std::string v = parsed.value("v", "");
    EXPECT_TRUE(v == a || v == b) << "round " << round;
  }
}

}  // namespace
}  // namespace qm::plugins::store
