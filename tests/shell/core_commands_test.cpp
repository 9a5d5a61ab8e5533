// The shell's own commands as the page calls them, through the access table as shipped (and, for
// the handle tests, through a check that admits every window so that handles of two windows meet).
#include <gtest/gtest.h>

#include <filesystem>

#include "core/paths.h"
#include "permissions/shell_acl.h"
#include "permissions/table.h"
#include "shell/core_commands.h"
#include "shell/fixture.h"
#include "shell/json_text.h"

namespace qm::shell {
namespace {

using nlohmann::json;
using testing::Harness;

// Calls the shell's built-in commands from pages of the headless harness and compares the answers
// or the exact refusal texts. A call travels as JSON through the access check to the command, and
// the loop is pumped until it is answered. shipped() uses the compiled permission table, while
// open_to_every_window() lets the splash screen call as well. Menus, items and trays pass from
// call to call as numeric resource ids. Menu choices and events arrive separately, on channels the
// page made beforehand, so tests pump the loop before reading them.
Harness shipped() {
  Builder b;
  b.acl(permissions::shell_acl(permissions::compiled_table()));
  return testing::build(std::move(b));
}

// A filled optional means the call is admitted, here with empty scopes, whichever command or
// window it concerns. Refusals seen with this harness therefore come from the commands, not from
// the access check.
Harness open_to_every_window() {
  Builder b;
  b.acl([](std::string_view, const Caller&) { return std::optional<CommandScopes>(CommandScopes{}); });
  return testing::build(std::move(b));
}

// Only one side is filled: a failed call leaves value null, and a successful one leaves error
// empty. Tests can therefore compare a single field.
struct Answer {
  bool ok = false;
  json value;
  std::string error;
};

// Sends the arguments as JSON text from the page of the given window and pumps until the answer is
// there. A refusal is not a test failure here; it is returned in error for the caller to compare.
Answer call(Harness& h, std::string_view command, json args = json::object(), std::string_view label = "main") {
  auto c = h.page(label).invoke(command, args.dump());
  EXPECT_TRUE(h.wait(c)) << command;
  Answer a;
  a.ok = c->ok();
  if (a.ok) a.value = c->json();
  else a.error = c->error();
  return a;
}

// A channel is passed to a command as a plain string: the prefix followed by the decimal id the
// page got from make_channel.
std::string channel(Harness&, uint32_t id) { return std::string(kChannelPrefix) + std::to_string(id); }

// ---- every granted key of the shell's own groups answers ----

TEST(CoreCommands, EveryGrantedCoreKeyIsAnswered) {
  auto h = shipped();
  const std::vector<std::string> groups = {"window", "menu", "tray", "path", "app", "event", "webview", "resources"};
  size_t walked = 0;
  for (const auto& [key, entries] : permissions::compiled_table().allowed) {
    // Cuts a key such as "plugin:menu|new" down to its group: dropping the seven characters of
    // "plugin:" leaves "menu|new", and the part before the bar is "menu". A key shorter than the
    // prefix would make substr throw.
    std::string_view rest = std::string_view(key).substr(std::string_view("plugin:").size());
    std::string group(rest.substr(0, rest.find('|')));
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) continue;
    ++walked;
    // Sent without arguments, so a command may well refuse. That is fine here, since a complaint
    // about arguments proves that the command exists.
    auto answer = call(h, key);
    // "window not found" is let through because it comes from a command that did run; other "not
    // found" texts count as a missing command.
    EXPECT_TRUE(answer.error.find("not found") == std::string::npos || answer.error.starts_with("window not found"))
        << key << ": " << answer.error;
    // Refusals by the access check begin with "Command ", as in "Command ping not allowed by ACL",
    // so a granted key must not produce one.
    EXPECT_FALSE(answer.error.starts_with("Command ")) << key << ": " << answer.error;
  }
  // Keeps the loop from passing because it skipped everything. The number has to be changed along
  // with the keys granted in these groups.
  EXPECT_EQ(walked, 87u);
}

// ---- window ----

TEST(WindowCommands, GettersReadTheWindowAsItIsNow) {
  auto h = shipped();
  ASSERT_TRUE(h.app->window("main")->set_size(640, 480));
  // Moves the window as a user would, behind the commands' back, so the getter must report the
  // present position and not a remembered one.
  h.loop->window("main")->user_move(30, 40);
  EXPECT_EQ(call(h, "plugin:window|inner_size").value, json({{"width", 640}, {"height", 480}}));
  // Names the window explicitly; the getters around it leave the label out and get the window of
  // the calling page.
  EXPECT_EQ(call(h, "plugin:window|outer_position", {{"label", "main"}}).value, json({{"x", 30}, {"y", 40}}));
  EXPECT_EQ(call(h, "plugin:window|scale_factor").value, json(1.0));
  EXPECT_EQ(call(h, "plugin:window|is_visible").value, json(false));
  EXPECT_EQ(call(h, "plugin:window|show").value, json(nullptr));
  EXPECT_EQ(call(h, "plugin:window|is_visible").value, json(true));
  EXPECT_EQ(call(h, "plugin:window|set_title", {{"value", "Draft 3"}}).value, json(nullptr));
  EXPECT_EQ(call(h, "plugin:window|title").value, json("Draft 3"));
  EXPECT_EQ(call(h, "plugin:window|get_all_windows").value, json({"splashscreen", "main"}));
  EXPECT_EQ(call(h, "plugin:window|is_maximized").value, json(false));
  // The command flips the state, so the check before it is needed: false must become true.
  call(h, "plugin:window|internal_toggle_maximize");
  EXPECT_EQ(call(h, "plugin:window|is_maximized").value, json(true));
  auto monitor = call(h, "plugin:window|current_monitor").value;
  EXPECT_EQ(monitor["size"], json({{"width", 1920}, {"height", 1080}}));
  EXPECT_TRUE(monitor["workArea"].contains("position"));
  EXPECT_EQ(call(h, "plugin:window|monitor_from_point", {{"x", 5}, {"y", 5}}).value, monitor);
  // The point (-5, 5) lies on no monitor. The answer is a successful null, not an error.
  EXPECT_EQ(call(h, "plugin:window|monitor_from_point", {{"x", -5}, {"y", 5}}).value, json(nullptr));
  EXPECT_EQ(call(h, "plugin:window|available_monitors").value, json::array({monitor}));
}

TEST(WindowCommands, BadInputIsRefusedWithASentence) {
  auto h = shipped();
  // A missing argument, one of the wrong type and one that names nothing each get a different
  // sentence, so the texts are compared in full.
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"plugin:window|title", {{"label", "nowhere"}}, "window not found: nowhere"},
      {"plugin:window|title", {{"label", 7}}, "argument label must be a window label"},
      {"plugin:window|set_title", json::object(), "missing argument value"},
      {"plugin:window|set_title", {{"value", false}}, "argument value must be a text"},
      {"plugin:window|monitor_from_point", {{"x", "1"}, {"y", 2}}, "argument x must be a number"},
      {"plugin:window|activity_name", json::object(), "not supported on this platform"},
      {"plugin:window|scene_identifier", json::object(), "not supported on this platform"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(h, c.command, c.args).error, c.error) << c.command << " " << c.args;
  // The size rule sits in the window itself, so it also holds for native callers that do not go
  // through a command.
  EXPECT_EQ(h.app->window("main")->set_size(-3, 100).message(), "a window size must be positive");
}

// ---- menus and trays ----

TEST(MenuCommands, APoppedUpMenuReportsTheChosenItemOnItsChannel) {
  auto h = shipped();
  uint32_t ch = h.page().make_channel();
  // Creating an item answers with a pair: the resource id first, then the item's own id, here
  // "save". Later calls use the first, channel messages carry the second.
  auto save = call(h, "plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "save"}, {"text", "Save"}}}, {"handler", channel(h, ch)}});
  ASSERT_TRUE(save.ok) << save.error;
  EXPECT_EQ(save.value[1], "save");
  auto wrap = call(h, "plugin:menu|new", {{"kind", "Check"}, {"options", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", false}}}, {"handler", channel(h, ch)}});
  // Items are given as [resource id, kind] pairs. Because each pair starts with a number, the JSON
  // library reads the braces as a list of lists; pairs starting with a string would become an
  // object.
  auto menu = call(h, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{save.value[0], "MenuItem"}, {wrap.value[0], "Check"}}}}}});
  ASSERT_TRUE(menu.ok) << menu.error;
  const json rid = menu.value[0];
  EXPECT_EQ(call(h, "plugin:menu|items", {{"rid", rid}, {"kind", "Menu"}}).value,
            json::array({json::array({save.value[0], "save", "MenuItem"}), json::array({wrap.value[0], "wrap", "Check"})}));
  EXPECT_EQ(call(h, "plugin:menu|get", {{"rid", rid}, {"kind", "Menu"}, {"id", "wrap"}}).value[1], "wrap");

  ASSERT_TRUE(call(h, "plugin:menu|popup", {{"rid", rid}, {"kind", "Menu"}, {"window", "main"}, {"at", {{"x", 10}, {"y", 20}}}}).ok);
  ASSERT_TRUE(h.loop->choose_popped("save"));
  // Choosing the check item also flips its mark, which began as false and is read back as true
  // further down.
  ASSERT_TRUE(h.loop->choose_popped("wrap"));
  // Both items share one channel, so the test waits for two messages and tells them apart by the
  // item id each one carries.
  ASSERT_TRUE(h.loop->pump_until([&] { return h.page().channel_messages(ch).size() == 2; }));
  EXPECT_EQ(h.page().channel_messages(ch), (std::vector<json>{"save", "wrap"}));
  EXPECT_EQ(call(h, "plugin:menu|is_checked", {{"rid", wrap.value[0]}, {"kind", "Check"}}).value, json(true));

  // Removing by position answers with the removed item, so the page still has its handle; position
  // 0 is "save".
  EXPECT_EQ(call(h, "plugin:menu|remove_at", {{"rid", rid}, {"kind", "Menu"}, {"position", 0}}).value[1], "save");
  EXPECT_EQ(call(h, "plugin:menu|set_as_help_menu_for_nsapp", {{"rid", rid}}).error, "not supported on this platform");
}

TEST(TrayCommands, TheApplicationTrayIsAHandleWithIdMain) {
  auto h = shipped();
  // Looking up a tray gives a bare number, unlike creating one, which gives a pair of resource id
  // and tray id. A tray that does not exist gives null, as the last check shows.
  auto rid = call(h, "plugin:tray|get_by_id", {{"id", "main"}});
  ASSERT_TRUE(rid.ok && rid.value.is_number()) << rid.error;
  uint32_t ch = h.page().make_channel();
  auto item = call(h, "plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "hello"}, {"text", "Hello"}}}, {"handler", channel(h, ch)}});
  auto menu = call(h, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{item.value[0], "MenuItem"}}}}}});
  // The menu is passed as a pair of resource id and kind, the same form menu items take.
  ASSERT_TRUE(call(h, "plugin:tray|set_menu", {{"rid", rid.value}, {"menu", {menu.value[0], "Menu"}}}).ok);
  ASSERT_TRUE(h.loop->tray("main")->click("hello"));
  // The click reaches the page as a channel message, which is there only after the loop has run.
  ASSERT_TRUE(h.loop->pump_until([&] { return !h.page().channel_messages(ch).empty(); }));
  EXPECT_EQ(h.page().channel_messages(ch)[0], "hello");
  ASSERT_TRUE(call(h, "plugin:tray|set_visible", {{"rid", rid.value}, {"visible", false}}).ok);
  EXPECT_FALSE(h.loop->tray("main")->visible());
  EXPECT_EQ(call(h, "plugin:tray|set_icon_as_template", {{"rid", rid.value}, {"asTemplate", true}}).error,
            "not supported on this platform");

  auto made = call(h, "plugin:tray|new", {{"options", {{"id", "second"}, {"tooltip", "Second"}}}});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.value[1], "second");
  // Tray ids are unique within the application, so a second tray with the same id is refused and
  // the first one stays.
  EXPECT_EQ(call(h, "plugin:tray|new", {{"options", {{"id", "second"}}}}).error, "a tray with id second already exists");
  // Removing by id takes away the tray itself, so neither the application nor the page finds it
  // afterwards.
  ASSERT_TRUE(call(h, "plugin:tray|remove_by_id", {{"id", "second"}}).ok);
  EXPECT_EQ(h.app->tray("second"), nullptr);
  EXPECT_EQ(call(h, "plugin:tray|get_by_id", {{"id", "second"}}).value, json(nullptr));
}

TEST(Resources, WrongKindsForeignClosedAndManyHandles) {
  // The splash screen has to get past the access check here; otherwise its call with main's handle
  // would be refused before the handle is looked at.
  auto h = open_to_every_window();
  auto menu = call(h, "plugin:menu|new", {{"kind", "Menu"}});
  auto tray = call(h, "plugin:tray|get_by_id", {{"id", "main"}});
  const json m = menu.value[0];
  // A handle belongs to the window that made it: from the splash screen, main's menu id is
  // "invalid", the same answer a closed id gets. The menu is empty, so position 3 is past its end.
  // The id with bit 32 set would shrink back to the real menu id if cut to 32 bits; for an id of 5
  // it is 4294967301. It must be refused, not shortened.
  struct Case {
    const char* command;
    json args;
    const char* label;
    std::string error;
  } cases[] = {
      {"plugin:menu|new", {{"kind", "Gadget"}}, "main", "unknown menu item kind \"Gadget\""},
      {"plugin:menu|items", {{"rid", tray.value}}, "main", "resource id " + tray.value.dump() + " is not a menu"},
      {"plugin:tray|set_visible", {{"rid", m}, {"visible", true}}, "main", "resource id " + m.dump() + " is not a tray"},
      {"plugin:menu|items", {{"rid", m}}, "splashscreen", "resource id " + m.dump() + " is invalid"},
      {"plugin:menu|items", {{"rid", -4}}, "main", "argument rid must be a resource id"},
      {"plugin:menu|append", {{"rid", m}, {"items", {{m, "Menu"}}}}, "main", "a menu cannot hold itself"},
      {"plugin:menu|insert", {{"rid", m}, {"items", json::array()}, {"position", -1}}, "main",
       "argument position must be a whole number from 0"},
      // Numbers past what a position, a pixel or a handle id holds are refused, never converted.
      {"plugin:menu|insert", {{"rid", m}, {"items", json::array()}, {"position", 2.5}}, "main",
       "argument position must be a whole number from 0"},
      {"plugin:menu|insert", {{"rid", m}, {"items", json::array()}, {"position", 1e300}}, "main",
       "position 1e+300 is past the end of the menu"},
      {"plugin:menu|insert", {{"rid", m}, {"items", json::array()}, {"position", 3}}, "main",
       "position 3 is past the end of the menu"},
      {"plugin:menu|popup", {{"rid", m}, {"kind", "Menu"}, {"window", "main"}, {"at", {{"x", 1e300}, {"y", 0}}}}, "main",
       "argument x must be a number of pixels from -2147483648 to 2147483647"},
      {"plugin:menu|popup", {{"rid", m}, {"kind", "Menu"}, {"window", "main"}, {"at", {{"x", 0}, {"y", -2147483649.0}}}}, "main",
       "argument y must be a number of pixels from -2147483648 to 2147483647"},
      {"plugin:menu|append", {{"rid", m}, {"items", {{uint64_t{1} << 32 | m.get<uint64_t>(), "MenuItem"}}}}, "main",
       "a menu item is given as [rid, kind]"},
      {"plugin:resources|close", {{"rid", "x"}}, "main", "argument rid must be a resource id"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(h, c.command, c.args, c.label).error, c.error) << c.command << " " << c.args;
  ASSERT_TRUE(call(h, "plugin:resources|close", {{"rid", m}}).ok);
  // A closed id stays closed: closing it again fails, and so does using it in another command.
  EXPECT_EQ(call(h, "plugin:resources|close", {{"rid", m}}).error, "resource id " + m.dump() + " is invalid");
  EXPECT_EQ(call(h, "plugin:menu|text", {{"rid", m}}).error, "resource id " + m.dump() + " is invalid");

  // Counts relative to this value because the tray handle is still open. Ten thousand items must
  // raise the count by exactly that many, and closing them must bring it back, so no handle is
  // lost or kept.
  const size_t before = h.app->resources().count();
  std::vector<json> rids;
  for (int i = 0; i < 10000; ++i) rids.push_back(call(h, "plugin:menu|new", {{"kind", "MenuItem"}}).value[0]);
  EXPECT_EQ(h.app->resources().count(), before + 10000);
  for (const auto& rid : rids) ASSERT_TRUE(call(h, "plugin:resources|close", {{"rid", rid}}).ok);
  EXPECT_EQ(h.app->resources().count(), before);
  // The tray handle was only a handle: closing it leaves the tray.
  ASSERT_TRUE(call(h, "plugin:resources|close", {{"rid", tray.value}}).ok);
  EXPECT_NE(h.app->tray("main"), nullptr);
}

// ---- path ----

TEST(PathCommands, TableOfCases) {
  auto h = shipped();
  // Expected folders come from the same lookup the application uses, so the cases hold on any
  // machine and for any user.
  const auto bases = base_folders();
  const std::string data = bases.at("APPDATA").string();
  EXPECT_TRUE(data.ends_with("/com.quillmoor.quillmoor"));
  // join treats every later part as relative, so "a" and "/b" give "a/b", while resolve starts
  // afresh at an absolute part, so "/x", "y", "/z", "w" give "/z/w". Both tidy the result: "/a",
  // "b/", "../c", "d.txt" becomes "/a/b/../c/d.txt" and then "/a/c/d.txt". Extensions come without
  // the dot, and only the last one counts, so "b.sp.txt" gives "txt".
  struct Case {
    const char* command;
    json args;
    json value;    // expected when error is empty
    std::string error;
  } cases[] = {
      {"resolve_directory", {{"directory", 14}}, data, ""},
      {"resolve_directory", {{"directory", 14}, {"path", "fonts/a.ttf"}}, data + "/fonts/a.ttf", ""},
      {"resolve_directory", {{"directory", 21}}, bases.at("HOME").string(), ""},
      {"resolve_directory", {{"directory", 13}}, bases.at("APPCONFIG").string(), ""},
      {"resolve_directory", {{"directory", 17}}, data + "/logs", ""},
      {"resolve_directory", {{"directory", 99}}, nullptr, "unknown base folder 99.0"},
      {"resolve_directory", {{"directory", 14}, {"path", "/etc"}}, nullptr, "the path inside a base folder must be relative: /etc"},
      {"join", {{"paths", {"/a", "b/", "../c", "d.txt"}}}, "/a/c/d.txt", ""},
      {"join", {{"paths", {"a", "/b"}}}, "a/b", ""},
      {"join", {{"paths", "a"}}, nullptr, "argument paths must be a list of texts"},
      {"normalize", {{"path", "/a/./b//../c/"}}, "/a/c", ""},
      {"normalize", {{"path", ""}}, ".", ""},
      {"resolve", {{"paths", {"/x", "y", "/z", "w"}}}, "/z/w", ""},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b", ""},
      {"dirname", {{"path", "c.txt"}}, ".", ""},
      {"dirname", {{"path", "/"}}, nullptr, "the path has no parent: /"},
      {"dirname", {{"path", ""}}, nullptr, "the path is empty"},
      {"extname", {{"path", "/a/b.sp.txt"}}, "txt", ""},
      {"extname", {{"path", "/a/b"}}, nullptr, "the path has no extension: /a/b"},
      {"basename", {{"path", "/a/b.txt"}}, "b.txt", ""},
      {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b", ""},
      {"basename", {{"path", "/"}}, nullptr, "the path has no file name: /"},
      {"is_absolute", {{"path", "/a"}}, true, ""},
      {"is_absolute", {{"path", "a"}}, false, ""},
      {"is_absolute", json::object(), nullptr, "missing argument path"},
  };
  for (const auto& c : cases) {
    auto a = call(h, std::string("plugin:path|") + c.command, c.args);
    // An empty error marks a case that must succeed. Checking ok first matters, because a failed
    // call leaves value null and the message would otherwise be lost.
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << c.command << " " << c.args << ": " << a.error;
      EXPECT_EQ(a.value, c.value) << c.command << " " << c.args;
    } else {
      EXPECT_EQ(a.error, c.error) << c.command << " " << c.args;
    }
  }
}

// ---- app and events ----

TEST(AppCommands, WhoTheApplicationIs) {
  auto h = shipped();
  EXPECT_EQ(call(h, "plugin:app|name").value, "Quillmoor");
  EXPECT_EQ(call(h, "plugin:app|version").value, "0.38.91");
  EXPECT_EQ(call(h, "plugin:app|identifier").value, "com.quillmoor.quillmoor");
  // The shell's version is separate from the application's version above, so it is compared with
  // the shell's own constant.
  EXPECT_EQ(call(h, "plugin:app|shell_version").value, std::string(kShellVersion));
  EXPECT_EQ(call(h, "plugin:app|supports_multiple_windows").value, true);
}

TEST(EventCommands, NativeEventsReachListenersUntilTheyUnlisten) {
  auto h = open_to_every_window();
  uint32_t ch = h.page().make_channel();
  // The answer is the listener's id. It comes back inside every message for this listener and is
  // what unlisten needs.
  auto id = call(h, "plugin:event|listen", {{"event", "download-progress"}, {"target", {{"kind", "Any"}}}, {"handler", channel(h, ch)}});
  ASSERT_TRUE(id.ok) << id.error;
  // The payload is handed over as JSON text and reaches the page as a value, so the message holds
  // an object with done set to 5, not a string.
  h.app->emit("download-progress", R"({"done":5})");
  ASSERT_TRUE(h.loop->pump_until([&] { return h.page().channel_messages(ch).size() == 1; }));
  EXPECT_EQ(h.page().channel_messages(ch)[0], json({{"event", "download-progress"}, {"id", id.value}, {"payload", {{"done", 5}}}}));

  ASSERT_TRUE(call(h, "plugin:event|unlisten", {{"event", "download-progress"}, {"eventId", id.value}}).ok);
  EXPECT_EQ(h.app->listener_count(), 0u);
  h.app->emit("download-progress", "6");
  // Drains the loop so that a message sent by mistake would have arrived before the count is
  // checked; it must still be 1.
  h.loop->pump();
  EXPECT_EQ(h.page().channel_messages(ch).size(), 1u);
  EXPECT_EQ(call(h, "plugin:event|listen", {{"event", "bad name!"}, {"handler", channel(h, ch)}}).error,
            "event names may only hold letters, digits, '-', '/', ':' and '_'");
}

TEST(EventCommands, EmitToReachesOnlyItsTarget) {
  auto h = open_to_every_window();
  uint32_t in_main = h.page("main").make_channel();
  uint32_t in_splash = h.page("splashscreen").make_channel();
  ASSERT_TRUE(call(h, "plugin:event|listen", {{"event", "note"}, {"handler", channel(h, in_main)}}, "main").ok);
  ASSERT_TRUE(call(h, "plugin:event|listen", {{"event", "note"}, {"handler", channel(h, in_splash)}}, "splashscreen").ok);
  // Sent by the splash screen to main although both listen for "note", so the sender must not hear
  // its own event.
  ASSERT_TRUE(call(h, "plugin:event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "note"}, {"payload", 1}}, "splashscreen").ok);
  // Waiting for main's message first gives the check on the splash screen its meaning: by then the
  // event has been delivered.
  ASSERT_TRUE(h.loop->pump_until([&] { return h.page("main").channel_messages(in_main).size() == 1; }));
  EXPECT_TRUE(h.page("splashscreen").channel_messages(in_splash).empty());
  // A page-to-page emit to everyone reaches both.
  ASSERT_TRUE(call(h, "plugin:event|emit", {{"event", "note"}, {"payload", 2}}, "main").ok);
  // The splash screen's count becomes exactly 1, which is the event sent to everyone; the earlier
  // one never came.
  ASSERT_TRUE(h.loop->pump_until([&] { return h.page("splashscreen").channel_messages(in_splash).size() == 1; }));
  // A target may also be a plain string, which is taken as a window label. Unlike an event nobody
  // listens for, a label without a window is an error.
  EXPECT_EQ(call(h, "plugin:event|emit_to", {{"target", "ghost"}, {"event", "note"}}).error, "window not found: ghost");
}

TEST(WebviewCommands, PrintOpensTheDialogAfterAnswering) {
  auto h = shipped();
  EXPECT_EQ(call(h, "plugin:webview|print").value, json(nullptr));
  // The print command answers null first and the dialog follows from the loop, so the count is
  // waited for and not read straight away.
  ASSERT_TRUE(h.loop->pump_until([&] { return h.loop->prints() == 1; }));
  EXPECT_EQ(call(h, "plugin:webview|webview_show", {{"label", "main"}}).value, json(nullptr));
  EXPECT_TRUE(h.app->window("main")->is_visible());
}

// ---- the development server's pages ----

TEST(DevelopmentServer, ItsPagesAreOwnOnlyInADevelopmentBuild) {
  // Builds the same application twice, differing only in the development origin; an empty string
  // stands for a release build.
  auto build_with = [](std::string dev_origin) {
    auto context = testing::two_window_context();
    context.dev_origin = std::move(dev_origin);
    Builder b;
    b.acl(permissions::shell_acl(permissions::compiled_table()));
    // Returning false says the name is not handled here, while true means the call has been taken
    // over and will be answered. The answer is JSON text, which is why "pong" carries its own
    // quotes.
    b.invoke_handler([](Invoke& c) {
      if (c.name() != "ping") return false;
      c.resolver().resolve_json("\"pong\"");
      return true;
    });
    return testing::build(std::move(b), std::move(context));
  };
  auto dev = build_with("http://localhost:1420");
  // With a development origin set, the windows load the same paths from that server instead of the
  // application's own scheme.
  EXPECT_EQ(dev.page().url(), "http://localhost:1420/app/");
  EXPECT_EQ(dev.page("splashscreen").url(), "http://localhost:1420/app/splashscreen.html");
  EXPECT_EQ(call(dev, "ping").value, "pong");
  EXPECT_EQ(call(dev, "plugin:app|name").value, "Quillmoor");

  auto release = build_with("");
  EXPECT_EQ(release.page().url(), "quillmoor-app://localhost/app/");
  // Takes a release build to the very address the development build starts from. Only the
  // configured origin differs, so the refusals below show that the page's origin decides, both for
  // the application's own command and for the shell's.
  release.page().navigate("http://localhost:1420/app/");
  EXPECT_EQ(call(release, "ping").error, "Command ping not allowed by ACL");
  EXPECT_EQ(call(release, "plugin:app|name").error, "Command plugin:app|name not allowed by ACL");
}

}  // namespace
}  // namespace qm::shell
