// Arguments of the wrong type, sent to every command the access table grants the main window: each
// is answered (never "ended without an answer"), a refusal is one short sentence, and a member given
// a value of another type than it takes is named in the refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "asset_protocol/asset_protocol.h"
#include "deep_link/deep_link.h"
#include "plugins/attribution/attribution.h"
#include "plugins/call_args/call_args.h"
#include "plugins/dialog/dialog.h"
#include "plugins/fs/fs.h"
#include "plugins/http/http.h"
#include "plugins/notification/notification.h"
#include "plugins/opener/opener.h"
#include "plugins/process/process.h"
#include "plugins/review/review.h"
#include "plugins/shell/shell_open.h"
#include "plugins/store/store.h"
#include "plugins/stronghold/stronghold.h"
#include "plugins/updater/updater.h"
#include "plugins/vivozoz_share/vivozoz_share.h"
#include "plugins/websocket/websocket.h"
#include "support/plugin_app.h"

namespace qm::plugins {
namespace {

using nlohmann::json;

TEST(CallArgs, TypedReadersNameTheMember) {
  // The member gone is null, which the readers treat like an absent one: string_arg calls it
  // missing, while the optional readers and bool_arg return their empty value or the fallback.
  const json args = {{"title", 7}, {"flag", "yes"}, {"count", -1}, {"list", "a"}, {"options", 3}, {"gone", nullptr}};
  EXPECT_EQ(string_arg(args, "title").message(), "argument `title` must be a string");
  EXPECT_EQ(string_arg(args, "gone").message(), "missing argument `gone`");
  EXPECT_EQ(optional_string_arg(args, "title").message(), "argument `title` must be a string");
  EXPECT_EQ(optional_string_arg(args, "gone").value(), std::nullopt);
  EXPECT_EQ(bool_arg(args, "flag", false).message(), "argument `flag` must be true or false");
  // The fallback is true here, so the result can't be mistaken for a plain false.
  EXPECT_EQ(bool_arg(args, "gone", true).value(), true);
  EXPECT_EQ(u64_arg(args, "count").message(), "argument `count` must be a whole number of at least 0");
  EXPECT_EQ(optional_u64_arg(args, "count").message(), "argument `count` must be a whole number of at least 0");
  EXPECT_EQ(optional_list_arg(args, "list").message(), "argument `list` must be a list");
  EXPECT_EQ(optional_list_arg(args, "gone").value(), json::array());
  EXPECT_EQ(optional_object_arg(args, "options").message(), "argument `options` must be an object");
  EXPECT_EQ(optional_object_arg(args, "gone").value(), json::object());
  // Arguments that are not an object at all are refused as a whole, before a member is looked up.
  EXPECT_EQ(string_arg(json::array(), "title").message(), "the arguments must be an object");
}

TEST(CallArgs, HeaderNamesAreTokensAndValuesStayOnTheirLine) {
  // The last name holds the punctuation a token may contain. The names refused below are the empty
  // one and those with a blank, line break, tab, colon, slash, bracket or non-ASCII byte.
  for (std::string_view name : {"X-Test", "content-type", "!#$%&'*+-.^_`|~09azAZ"}) EXPECT_TRUE(is_token(name)) << name;
  for (std::string_view name : {"", "X Test", "X-A\r\nX-B", "X:", "X\tY", "caf\xc3\xa9", "(x)", "a/b"})
    EXPECT_FALSE(is_token(name)) << name;
  EXPECT_TRUE(is_header_value("text/plain; q=0.5 \t caf\xc3\xa9"));
  // The length 3 is given by hand because a string_view made from the bare literal would stop at
  // the zero byte and test only the letter a.
  for (std::string_view value : {std::string_view("a\rb"), std::string_view("a\nb"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_header_value(value));
}

// Harmless vaults: the key is the password itself, padded.
vault_password::Secret fast_key(std::string_view password) {
  // Cuts or pads to exactly 32 bytes, so a password of any length gives a key of one size: pw
  // becomes pw followed by 30 times k. No slow derivation runs, which matters with the many vault
  // calls below.
  std::string key(password.substr(0, 32));
  key.resize(32, 'k');
  return vault_password::Secret(key);
}

// Dialogs that are always dismissed.
class DismissedDialogs final : public dialog::Dialogs {
 public:
  void pick(shell::Window*, const dialog::PickRequest&, std::function<void(dialog::Picked)> done) override {
    // The answer is given before the method returns, so no dialog stays open and the waiting
    // command can finish at once. An empty choice stands for a dismissed picker.
    done(dialog::Picked(std::nullopt));
  }
  void message(shell::Window*, const dialog::MessageRequest& request, std::function<void(Result<std::string>)> done) override {
    // The request itself carries the answer that stands for dismissal, so this works whatever
    // buttons were asked for.
    done(request.dismissed);
  }
};

// Runs an application with the plugins under test and lets a test call their commands as its page
// would. SetUp first cuts the environment off from programs and desktop, then builds the
// application; send makes one call and waits for its answer.
class WrongTypes : public test::PluginAppTest {
 protected:
  void SetUp() override {
    test::PluginAppTest::SetUp();
    // Nothing is opened or shown for real: no programs on the PATH, no session bus.
    std::filesystem::create_directories(tmp_ / "empty-bin");
    ::setenv("PATH", (tmp_ / "empty-bin").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp_ / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // The file plugin gets the scope compiled into the application, so its commands meet the real
    // path rules. If the table has no fs entry it gets an empty scope.
    const auto& global = permissions::compiled_table().global_scopes;
    const auto fs_scope = global.find("fs");
    // The endpoint is on this machine, so an update check reaches no outside server, and the
    // program path lies in the test's folder.
    updater::Options updates;
    updates.endpoints = {"https://127.0.0.1:1/release/latest.json"};
    updates.program = tmp_ / "program";
    updates.current_version = "1.0.0";
    shell::Builder b;
    b.manage(std::make_shared<asset_protocol::AssetScope>());
    // The plugins are the real ones; what differs is passed in: the quick vault key, dialogs that
    // dismiss themselves, a process starter that always fails and the updater options above.
    b.plugin(stronghold::make_plugin(fast_key))
        .plugin(opener::make_plugin())
        .plugin(std::make_unique<deep_link::DeepLinkPlugin>(std::vector<std::string>{"quillmoor"}))
        .plugin(attribution::make_plugin())
        .plugin(review::make_plugin())
        .plugin(websocket::make_plugin())
        .plugin(store::make_plugin())
        .plugin(shell_open::make_plugin())
        .plugin(fs::make_plugin(fs_scope == global.end() ? permissions::Scope{} : fs_scope->second))
        .plugin(dialog::make_plugin(std::make_shared<DismissedDialogs>()))
        .plugin(vivozoz_share::make_plugin())
        .plugin(notification::make_plugin())
        .plugin(http::make_plugin())
        .plugin(process::make_plugin([](const std::vector<std::string>&) { return fail("not in tests"); }))
        .plugin(updater::make_plugin(updates));
    h_ = build(std::move(b));
  }

  // Sends the arguments as JSON text through the page and runs the event loop until the call is
  // done, since an answer may come only after later loop work. A command that stays silent for 120
  // seconds fails the test here, with its name and arguments in the message.
  shell::headless::CallPtr send(const std::string& command, const json& args) {
    auto c = h_.page().invoke(command, args.dump());
    EXPECT_TRUE(h_.loop->pump_until([&] { return c->done; }, std::chrono::seconds(120))) << command << " " << args.dump();
    return c;
  }

  shell::testing::Harness h_;
};

// A sample of each command's arguments with every member of the type it takes (values that reach
// nothing outside the test's folders); the commands not named take no arguments or only those of
// the probes below.
json samples(const std::string& channel, const std::string& data, const std::string& vault, uint64_t store, uint64_t file) {
  // The channel comes in as JSON text and is parsed so that the samples hold the value itself,
  // whose type wrong_values then compares.
  const json ch = json::parse(channel);
  // The JSON library reads a brace list of pairs that each start with a string as an object. Lists
  // of pairs, such as the headers of the fetch sample, therefore need json::array to stay lists.
  return {
      {"plugin:websocket|connect", {{"url", "ws://127.0.0.1:1/"}, {"onMessage", ch},
                                    {"config", {{"headers", {{"X-A", "1"}}}, {"maxMessageSize", 10}}}}},
      {"plugin:websocket|send", {{"rid", 999}, {"message", {{"type", "Text"}, {"data", "x"}}}}},
      {"plugin:http|fetch", {{"clientConfig", {{"url", "http://127.0.0.1:1/"}, {"method", "GET"},
                                               {"headers", json::array({json::array({"X-A", "1"})})},
                                               {"connectTimeout", 100}, {"maxRedirections", 1}}}}},
      {"plugin:updater|check", {{"allowDowngrades", false}, {"timeout", 5000}, {"onEvent", ch}}},
      {"plugin:updater|download", {{"rid", 999}, {"onEvent", ch}}},
      {"plugin:updater|download_and_install", {{"rid", 999}, {"onEvent", ch}}},
      {"plugin:notification|notify", {{"options", {{"title", "t"}, {"body", "b"}, {"icon", "i"}, {"id", 1}, {"actionTypeId", "a"}}}}},
      {"plugin:notification|show", {{"options", {{"title", "t"}, {"body", "b"}}}}},
      {"plugin:notification|batch", {{"notifications", json::array({{{"title", "t"}, {"body", "b"}}})}}},
      {"plugin:notification|cancel", {{"notifications", json::array({1})}}},
      {"plugin:notification|remove_active", {{"notifications", json::array({{{"id", 1}}})}}},
      {"plugin:notification|register_action_types",
       {{"types", json::array({{{"id", "t"}, {"actions", json::array({{{"id", "a"}, {"title", "A"}}})}}})}}},
      {"plugin:notification|register_listener", {{"event", "actionPerformed"}, {"handler", ch}}},
      {"plugin:notification|remove_listener", {{"event", "actionPerformed"}, {"channelId", 1}}},
      {"plugin:dialog|message", {{"message", "m"}, {"title", "t"}, {"kind", "info"}, {"buttons", {{"ok", "Fine"}}}}},
      {"plugin:dialog|open", {{"options", {{"title", "t"}, {"defaultPath", data}, {"directory", false}, {"multiple", false},
                                           {"recursive", false}, {"filters", json::array({{{"name", "n"}, {"extensions", {"txt"}}}})}}}}},
      {"plugin:dialog|save", {{"options", {{"title", "t"}, {"defaultPath", data}}}}},
      {"plugin:store|load", {{"path", "wrong-types.json"}, {"options", {{"autoSave", false}, {"defaults", json::object()}}}}},
      {"plugin:store|get_store", {{"path", "wrong-types.json"}}},
      {"plugin:store|set", {{"rid", store}, {"key", "k"}, {"value", 1}}},
      {"plugin:store|get", {{"rid", store}, {"key", "k"}}},
      {"plugin:fs|read_file", {{"path", "assets/a.txt"}, {"options", {{"baseDir", 14}}}}},
      {"plugin:fs|read_text_file", {{"path", data + "/a.txt"}, {"options", json::object()}}},
      {"plugin:fs|exists", {{"path", data + "/a.txt"}, {"options", json::object()}}},
      {"plugin:fs|mkdir", {{"path", data + "/made"}, {"options", {{"recursive", true}, {"mode", 493}}}}},
      {"plugin:fs|read_dir", {{"path", data}, {"options", json::object()}}},
      {"plugin:fs|stat", {{"path", data}, {"options", json::object()}}},
      {"plugin:fs|remove", {{"path", data + "/made"}, {"options", {{"recursive", false}}}}},
      {"plugin:fs|rename", {{"oldPath", data + "/x"}, {"newPath", data + "/y"}, {"options", json::object()}}},
      {"plugin:fs|open", {{"path", data + "/a.txt"}, {"options", {{"read", true}}}}},
      {"plugin:fs|read", {{"rid", file}, {"len", 4}}},
      {"plugin:fs|seek", {{"rid", file}, {"offset", 0}, {"whence", 0}}},
      {"plugin:fs|fstat", {{"rid", file}}},
      {"plugin:stronghold|initialize", {{"snapshotPath", vault}, {"password", "pw"}}},
      {"plugin:stronghold|load_client", {{"snapshotPath", vault}, {"client", "c"}}},
      {"plugin:stronghold|create_client", {{"snapshotPath", vault}, {"client", "c"}}},
      {"plugin:stronghold|get_store_record", {{"snapshotPath", vault}, {"client", "c"}, {"key", "k"}}},
      {"plugin:stronghold|remove_store_record", {{"snapshotPath", vault}, {"client", "c"}, {"key", "k"}}},
      {"plugin:stronghold|save", {{"snapshotPath", vault}}},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}, {"with", "nothing"}}},
      {"plugin:opener|reveal_item_in_dir", {{"path", data + "/none"}}},
      {"plugin:shell|open", {{"path", "file:///etc/passwd"}, {"with", "nothing"}}},
      {"plugin:window|set_title", {{"label", "main"}, {"value", "t"}}},
      {"plugin:window|monitor_from_point", {{"x", 1}, {"y", 2}}},
      {"plugin:event|emit", {{"event", "e"}, {"payload", 1}}},
      {"plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "e"}, {"payload", 1}}},
      {"plugin:event|listen", {{"event", "e"}, {"target", {{"kind", "Any"}}}, {"handler", ch}}},
      {"plugin:event|unlisten", {{"event", "e"}, {"eventId", 1}}},
      {"plugin:path|join", {{"paths", {"a", "b"}}}},
      {"plugin:path|resolve_directory", {{"directory", 14}, {"path", "x"}}},
      {"plugin:tray|new", {{"options", {{"id", "t"}, {"title", "t"}, {"tooltip", "t"}, {"menuOnLeftClick", true}}}}},
      {"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"text", "t"}, {"enabled", true}}}, {"handler", ch}}},
      {"plugin:resources|close", {{"rid", 999}}},
  };
}

// Members each command may take, given alone: every probe value is of a type no member takes for all
// of them, so each must be refused or ignored, never thrown on.
const std::vector<std::string> kProbeKeys = {
    "rid", "path", "paths", "url", "options", "title", "body", "label", "value", "id", "event", "handler",
    "key", "message", "kind", "items", "item", "text", "code", "payload", "target", "position", "x", "y",
    "width", "height", "icon", "onEvent", "onMessage", "clientConfig", "config", "notifications", "types",
    "snapshotPath", "password", "client", "directory", "timeout", "allowDowngrades", "channelId", "eventId",
};

// Picks from seven fixed values those whose type differs from the value taken. A discarded value
// means that the sample has no such member, so all seven are returned. Integers and fractions
// count as one type: for a member that takes 999, both 42 and -1.5 are left out and five values
// remain, while for a string only the text is left out and six remain.
std::vector<json> wrong_values(const json& taken) {
  std::vector<json> out;
  const std::vector<json> all = {json(42), json(-1.5), json("text"), json(true), json::array({1}), json({{"k", 1}}), json(nullptr)};
  for (const auto& v : all)
    if (taken.is_discarded() || (v.type() != taken.type() && !(v.is_number() && taken.is_number()))) out.push_back(v);
  return out;
}

// Accepts a refusal of 1 to 200 bytes on a single line. The last condition rejects the text that
// stands in for an answer when a command gave none.
bool short_sentence(const std::string& error) {
  return !error.empty() && error.size() <= 200 && error.find('\n') == std::string::npos &&
         error.find("ended without an answer") == std::string::npos;
}

// How a refusal may name a member that takes one of several forms, or a kind of its own.
const std::map<std::string, std::string> kNamedAs = {
    {"onMessage", "channel"}, {"onEvent", "channel"}, {"handler", "channel"}, {"headers", "header"},
    {"baseDir", "base folder"}, {"directory", "base folder"}, {"target", "window"}, {"type", "message"},
};

// Walks the compiled access table instead of a list of its own, so a plugin command newly granted
// to the main window is tested without a change here. Each command gets three rounds of cases:
// probe members alone, the sample with one member wrong, and the sample with one member of an
// inner object wrong.
TEST_F(WrongTypes, EveryGrantedCommandAnswersAWrongArgumentWithASentenceNamingIt) {
  // Real handles and files in the application's data folder, so each sample reaches all it reads.
  const std::filesystem::path data = h_.app->path().app_data_dir().value() / "assets";
  // The folder and a.txt must exist before the open call below, whose handle goes into the
  // samples.
  std::filesystem::create_directories(data);
  std::ofstream(data / "a.txt") << "text";
  auto store = send("plugin:store|load", {{"path", "wrong-types.json"}});
  ASSERT_TRUE(store->ok()) << store->error();
  auto file = send("plugin:fs|open", {{"path", (data / "a.txt").string()}, {"options", {{"read", true}}}});
  ASSERT_TRUE(file->ok()) << file->error();
  // The vault is initialised before the client is made, and the samples name the same snapshot and
  // client, so their calls find both.
  auto vault = send("plugin:stronghold|initialize", {{"snapshotPath", (data.parent_path() / "vault.hold").string()}, {"password", "pw"}});
  ASSERT_TRUE(vault->ok()) << vault->error();
  auto client = send("plugin:stronghold|create_client", {{"snapshotPath", (data.parent_path() / "vault.hold").string()}, {"client", "c"}});
  ASSERT_TRUE(client->ok()) << client->error();
  const uint32_t channel = h_.page().make_channel();
  // The answers of load and open are the handle numbers themselves; they fill the rid members of
  // the store and file samples.
  const json table = samples(shell::headless::Page::channel_arg(channel), data.string(),
                             (data.parent_path() / "vault.hold").string(), store->json().get<uint64_t>(),
                             file->json().get<uint64_t>());
  // Process restart takes nothing and would end the test's own process; exit is sent only a `code`
  // that is not a number.
  const std::set<std::string> skipped = {"plugin:process|restart"};

  // Refusals that fail to name the member are gathered and reported together at the end, so one
  // run shows the whole list.
  std::vector<std::string> unnamed;
  size_t sent = 0;
  for (const auto& [command, entries] : permissions::compiled_table().allowed) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (command.rfind("plugin:", 0) != 0 || skipped.count(command)) continue;
    // One entry is enough, but it must be both local and hold a window pattern that matches main;
    // the two may not come from different entries.
    const bool granted = std::any_of(entries.begin(), entries.end(), [](const permissions::CommandEntry& e) {
      return e.local && std::any_of(e.windows.begin(), e.windows.end(), [](const std::string& w) { return permissions::label_matches(w, "main"); });
    });
    if (!granted) continue;
    // The contains check is needed: reading a missing key from a constant JSON object is
    // undefined. A command without a sample gets an empty object and so only the probe round.
    const json sample = table.contains(command) ? table[command] : json::object();
    std::vector<std::pair<json, std::string>> cases;  // arguments, the member made wrong
    // With no sample, each of the 41 probe keys is sent with all seven values, 287 calls for one
    // command. The name stays empty because a command may ignore the member or complain first
    // about another that is absent.
    for (const auto& key : kProbeKeys)
      for (const auto& v : wrong_values(sample.contains(key) ? sample[key] : json(json::value_t::discarded)))
        cases.push_back({json{{key, v}}, ""});
    for (const auto& [key, value] : sample.items()) {
      for (const auto& v : wrong_values(value)) {
        // Each case starts from a new copy of the sample, so exactly one member is wrong and the
        // refusal can be held to its name.
        json args = sample;
        args[key] = v;
        // Null may count as an absent member, so no name is demanded for it. For fstat, whose
        // sample is one numeric rid, that makes five cases, four of which must name rid if
        // refused.
        cases.push_back({args, v.is_null() ? "" : key});
      }
      // Only one level is opened up: timeouts inside clientConfig are varied one by one, while a
      // list or object further down is replaced as a whole.
      if (!value.is_object()) continue;
      for (const auto& [inner, inner_value] : value.items())
        for (const auto& v : wrong_values(inner_value)) {
          json args = sample;
          args[key][inner] = v;
          cases.push_back({args, v.is_null() ? "" : inner});
        }
    }
    for (const auto& [args, named] : cases) {
      // The probe round would otherwise send exit calls that hold only a rid or a path and no code
      // at all; those are passed over, as is a null code.
      if (command == "plugin:process|exit" && (!args.contains("code") || args["code"].is_number() || args["code"].is_null()))
        continue;
      auto c = send(command, args);
      ++sent;
      // Success is accepted too, since a command may ignore a member it does not take.
      if (c->ok()) continue;
      // This comes before the exemption below, so the file commands must still answer in one short
      // sentence.
      EXPECT_TRUE(short_sentence(c->error())) << command << " " << args.dump() << ": " << c->error();
      // The file commands read their options leniently (an options value that is not an object is
      // no options) and then meet the file system's own answer.
      if (command == "plugin:fs|rename" || command == "plugin:fs|mkdir" || command == "plugin:fs|remove" ||
          command == "plugin:fs|read_file")
        continue;
      // A refusal passes if it holds the member's own name or its substitute word: for a wrong
      // onEvent, a sentence that speaks of a channel will do. With an empty name nothing is asked.
      const auto also = kNamedAs.find(named);
      if (!named.empty() && c->error().find(named) == std::string::npos &&
          (also == kNamedAs.end() || c->error().find(also->second) == std::string::npos))
        unnamed.push_back(command + " " + args.dump() + ": " + c->error());
    }
  }
  // Guards against passing with nothing tested, as when no table entry matches the main window. At
  // 287 calls for a command without a sample, 18 such commands already make 5166.
  EXPECT_GT(sent, 5000u);
  std::string listed;
  for (const auto& u : unnamed) listed += u + "\n";
  EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " refusals do not name the wrong member:\n" << listed;
}

}  // namespace
}  // namespace qm::plugins
