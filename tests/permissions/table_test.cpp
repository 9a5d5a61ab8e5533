// The access table as shipped, and how calls are admitted against it.
#include <gtest/gtest.h>

#include "permissions/resolve.h"
#include "permissions/table.h"

namespace {

using namespace qm::permissions;

// Pins the compiled access table by its counts, scopes and order, then asks admit about calls
// against it. The resolver tests make small tables of their own: catalogues parses JSON
// catalogues, main_capability wraps grants for the main window, and resolve joins the two for a
// named platform. Plugin commands are keyed as plugin:name|command in both. This caller, a local
// page in the main window, is the one the admission tests start from.
const Caller kMain{true, "", "main", ""};

TEST(CompiledTable, HoldsTheShippedKeysEntriesAndScopes) {
  const ResolvedTable& t = compiled_table();
  size_t entries = 0;
  for (const auto& [key, list] : t.allowed) {
    entries += list.size();
    for (const auto& e : list) {
      // These three checks together mean that the shipped table admits local pages of the window
      // main and no others.
      EXPECT_TRUE(e.local) << key;
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(e.webviews.empty()) << key;
    }
    // Searching backwards from position 0 can match only at the start, so this tests that no key
    // begins with one of these prefixes.
    for (const char* absent : {"plugin:clipboard-manager|", "plugin:device-vault|", "plugin:global-shortcut|",
                               "plugin:image|", "plugin:log|", "plugin:os|"})
      EXPECT_NE(key.rfind(absent, 0), 0u) << key;
  }
  EXPECT_EQ(t.allowed.size(), 167u);
  EXPECT_EQ(entries, 180u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_FALSE(t.app_catalogue_present);

  // Commands reached by more than one grant keep an entry for each. Eleven keys have one extra
  // entry and dialog|message has two, which makes the 13 by which 180 entries exceed 167 keys.
  const std::map<std::string, size_t> doubled = {
      {"plugin:attribution|get_apple_attribution_token", 2}, {"plugin:attribution|get_install_referrer", 2},
      {"plugin:review|request_review", 2}, {"plugin:dialog|message", 3}, {"plugin:dialog|open", 2},
      {"plugin:dialog|save", 2}, {"plugin:fs|open", 2}, {"plugin:fs|write", 2}, {"plugin:store|load", 2},
      {"plugin:vivozoz-share|share", 2}, {"plugin:websocket|connect", 2}, {"plugin:websocket|send", 2}};
  for (const auto& [key, list] : t.allowed) {
    auto d = doubled.find(key);
    EXPECT_EQ(list.size(), d == doubled.end() ? 1u : d->second) << key;
  }

  // The numbers are keys into command_scopes: 1 to 5 for the http commands, 6 for open_url. A
  // command not listed here must carry no scope of its own.
  const std::map<std::string, uint64_t> scoped = {{"plugin:http|fetch", 1},      {"plugin:http|fetch_cancel", 2},
                                                  {"plugin:http|fetch_send", 3}, {"plugin:http|fetch_read_body", 4},
                                                  {"plugin:http|fetch_cancel_body", 5}, {"plugin:opener|open_url", 6}};
  for (const auto& [key, list] : t.allowed) {
    auto s = scoped.find(key);
    // Looking at the first entry is enough for the scoped commands, as none of them is among the
    // doubled ones.
    EXPECT_EQ(list[0].scope, s == scoped.end() ? std::nullopt : std::optional<uint64_t>(s->second)) << key;
  }
  ASSERT_EQ(t.command_scopes.size(), 6u);
  // The http commands have equal scopes under separate numbers; they are not merged into one.
  for (uint64_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(t.command_scopes.at(n).allow.size(), 26u);
    EXPECT_EQ(t.command_scopes.at(n), t.command_scopes.at(1));
  }
  EXPECT_EQ(t.command_scopes.at(6).allow.size(), 17u);
  EXPECT_EQ(t.command_scopes.at(1).allow.front(), (ScopeValue{{"url", "http://ipc.localhost"}}));

  // Global scopes are held by plugin name and apply to the plugin as a whole; fs is the only
  // plugin with one.
  ASSERT_EQ(t.global_scopes.size(), 1u);
  const Scope& fs = t.global_scopes.at("fs");
  ASSERT_EQ(fs.allow.size(), 7u);
  EXPECT_EQ(fs.allow[0]["path"], "$APPDATA/assets");
  EXPECT_EQ(fs.allow[6]["path"], "**/media/.quillmoor-media.json");
  // The 27 shipped denials in order, then this platform's start-up locations.
  ASSERT_GE(fs.deny.size(), 27u);
  EXPECT_EQ(fs.deny[0]["path"], "$APPCONFIG/python.json");
  EXPECT_EQ(fs.deny[26]["path"], "$APPCACHE/**");
  EXPECT_EQ(fs.deny[27]["path"], "$CONFIG/autostart");
}

TEST(Admission, AsTheShippedTableDecides) {
  struct Case {
    std::string key;
    Caller caller;
    bool admitted;
  };
  const Caller splash{true, "", "splashscreen", ""};
  // Has the same window label as kMain but a remote origin. The entries are for local pages, so it
  // is refused even commands that main may call.
  const Caller remote_main{false, "https://example.com", "main", ""};
  // A refusal has one of two causes: the key is not in the table, as with fs|lstat, or its entry
  // does not fit the caller, as with fs|read_file from the splash screen. Keys are compared
  // exactly, so Request_review fails, and so does core:window|show, because the table's keys have
  // no core prefix.
  const std::vector<Case> cases = {
      {"plugin:fs|read_file", kMain, true},
      {"plugin:fs|lstat", kMain, false},
      {"plugin:fs|copy_file", kMain, false},
      {"plugin:fs|read_file", splash, false},
      {"plugin:window|show", kMain, true},
      {"plugin:window|show", splash, false},
      {"plugin:window|close", kMain, false},
      {"plugin:os|platform", kMain, false},
      {"plugin:os|platform", splash, false},
      {"plugin:clipboard-manager|read_text", kMain, false},
      {"plugin:stronghold|execute_procedure", kMain, false},
      {"plugin:stronghold|save_secret", kMain, false},
      {"plugin:stronghold|save_store_record", kMain, true},
      {"plugin:store|load", kMain, true},
      {"plugin:review|request_review", kMain, true},
      {"plugin:review|request_review", remote_main, false},
      {"plugin:review|Request_review", kMain, false},
      {"plugin:http|fetch", remote_main, false},
      {"plugin:core:window|show", kMain, false},
      {"local_ai_generate", kMain, false},
  };
  for (const auto& c : cases) {
    auto r = admit(compiled_table(), c.key, c.caller);
    EXPECT_EQ(r.ok(), c.admitted) << c.key << " from " << c.caller.window;
    if (!r) {
      EXPECT_EQ(r.message(), "Command " + c.key + " not allowed by ACL");
    }
  }
}

TEST(Admission, CarriesOnlyTheCommandsOwnScopeAndThePluginsGlobalScope) {
  auto send = admit(compiled_table(), "plugin:http|fetch_send", kMain);
  ASSERT_TRUE(send);
  ASSERT_EQ(send->command_scopes.size(), 1u);
  // Addresses are compared, not contents: the result points into the table, so the table must
  // outlive it. Scope 3 is the one fetch_send refers to, though scopes 1 to 5 are equal in
  // content.
  EXPECT_EQ(send->command_scopes[0], &compiled_table().command_scopes.at(3));
  // No global scope for the plugin is a null pointer, which a user of the result has to expect.
  EXPECT_EQ(send->global, nullptr);

  auto read = admit(compiled_table(), "plugin:fs|read_file", kMain);
  ASSERT_TRUE(read);
  // The reverse case: read_file has no scope of its own and is bounded by the plugin's global
  // scope alone.
  EXPECT_TRUE(read->command_scopes.empty());
  EXPECT_EQ(read->global, &compiled_table().global_scopes.at("fs"));
}

TEST(CommandKey, DropsTheCorePrefix) {
  EXPECT_EQ(command_key("core:window", "show"), "plugin:window|show");
  EXPECT_EQ(command_key("fs", "read_file"), "plugin:fs|read_file");
}

// Small catalogues to show the resolver's rules one at a time.
std::map<std::string, Catalogue> catalogues(std::initializer_list<nlohmann::json> files) {
  std::map<std::string, Catalogue> out;
  for (const auto& f : files) {
    auto c = catalogue_from_json(f);
    EXPECT_TRUE(c) << c.message();
    out[c->plugin] = *c;
  }
  return out;
}

// The fields are filled by position, so this depends on their order in Capability. The grants are
// taken by value and moved in.
Capability main_capability(std::vector<Grant> grants) { return {"test", {"main"}, {}, true, {}, std::move(grants)}; }

TEST(Resolver, TwoGrantsReachingOneCommandGiveTwoEqualEntries) {
  auto cats = catalogues({{{"plugin", "dialog"},
                           {"commands", {"message"}},
                           {"default", nlohmann::json::array()},
                           {"permissions", {{{"name", "allow-ask"}, {"commands", {"message"}}}}}}});
  // The catalogue declares only allow-ask; allow-message is derived from the command list. Both
  // name the command message, and the resolver keeps both entries without merging them.
  auto t = resolve({main_capability({{"dialog:allow-ask", {}, {}}, {"dialog:allow-message", {}, {}}})}, cats, "linux");
  ASSERT_TRUE(t) << t.message();
  ASSERT_EQ(t->allowed.at("plugin:dialog|message").size(), 2u);
  EXPECT_EQ(t->allowed.at("plugin:dialog|message")[0], t->allowed.at("plugin:dialog|message")[1]);
}

TEST(Resolver, PermissionNamingSeveralCommandsAdmitsEachAndPlatformBoundOnesApplyOnlyThere) {
  // The first permission opens three commands at once. The second names no command, so its
  // deny_scope goes into the plugin's global scope, and its platform list limits it to linux.
  auto cats = catalogues(
      {{{"plugin", "fs"},
        {"commands", {"write_file", "open", "write"}},
        {"default", nlohmann::json::array()},
        {"permissions",
         {{{"name", "allow-write-file"}, {"commands", {"write_file", "open", "write"}}},
          {{"name", "deny-linux-only"}, {"platforms", {"linux"}}, {"deny_scope", {{{"path", "$APPDATA/x"}}}}}}}}});
  const Capability cap = main_capability({{"fs:allow-write-file", {}, {}}, {"fs:deny-linux-only", {}, {}}});
  auto linux_table = resolve({cap}, cats, "linux");
  ASSERT_TRUE(linux_table);
  for (const char* k : {"plugin:fs|write_file", "plugin:fs|open", "plugin:fs|write"})
    EXPECT_TRUE(linux_table->allowed.count(k)) << k;
  EXPECT_EQ(linux_table->global_scopes.at("fs").deny.size(), 1u);
  auto windows_table = resolve({cap}, cats, "windows");
  ASSERT_TRUE(windows_table);
  // Elsewhere the bound permission is dropped whole, and no empty scope is left behind for the
  // plugin.
  EXPECT_FALSE(windows_table->global_scopes.count("fs"));
}

TEST(Resolver, UnknownPermissionsAndPluginsAreBuildErrors) {
  auto cats = catalogues({{{"plugin", "fs"}, {"commands", {"read"}}, {"default", nlohmann::json::array()}}});
  // The only command is read, so there is nothing from which allow-nothing could be derived. The
  // resolver reports the full name and fails, so a misspelt grant cannot go unnoticed.
  EXPECT_EQ(resolve({main_capability({{"fs:allow-nothing", {}, {}}})}, cats, "linux").message(),
            "unknown permission fs:allow-nothing");
  EXPECT_EQ(resolve({main_capability({{"nope:default", {}, {}}})}, cats, "linux").message(), "unknown plugin nope");
}

TEST(Labels, GlobPatterns) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  EXPECT_FALSE(label_matches("main", "Main"));
  EXPECT_TRUE(label_matches("ma*", "main"));
  // A star also matches an empty label, while a question mark takes one character. An empty
  // pattern is no wildcard: it does not match main.
  EXPECT_TRUE(label_matches("*", ""));
  EXPECT_TRUE(label_matches("m?in", "main"));
  EXPECT_FALSE(label_matches("", "main"));
}

}  // namespace
