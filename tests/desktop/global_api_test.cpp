// The page of the real window (WebKitGTK on a virtual display) calling the application through the
// global API scripts: the core object and every plugin's, the window getters against what the
// window system reports after a move and a resize, and a popped-up menu clicked through XTest.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "desktop/desktop_fixture.h"
#include "desktop/loopback_http.h"

namespace qm::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class GlobalApi : public ApiPage {};

json ok(const json& settled) { return settled.is_object() && settled.contains("ok") ? settled["ok"] : json("<refused>"); }
std::string error(const json& settled) {
  return settled.is_object() && settled.contains("error") ? settled["error"].get<std::string>() : "<answered>";
}

TEST_F(GlobalApi, ThePageReachesTheCoreAndEveryPluginThroughTheGlobalObject) {
  LoopbackHttp server("127.0.0.1", 0, [](const HttpRequestSeen& request) {
    if (request.target == "/hello?from=page") return HttpReply{200, "text/plain; charset=utf-8", "hello from loopback"};
    return HttpReply{404, "text/plain", "no such page"};
  });
  ASSERT_TRUE(server.listening());
  auto app = start_page("global-api-walk.log");
  ask(*app, {{"step", "walk"}, {"httpUrl", "http://127.0.0.1:" + std::to_string(server.port())}});
  json report = next_report(*app, "walk");
  ASSERT_TRUE(report.is_object()) << "the walk never reported";
  ASSERT_FALSE(report.contains("error")) << report.dump(2);
  const json& r = report["result"];
  SCOPED_TRACE(r.dump(2));

  // One global object holding the core's objects, then each plugin script's under its name.
  std::vector<std::string> globals = r["globals"];
  for (const char* name : {"core", "event", "window", "menu", "tray", "path", "app", "webview", "resources", "clipboard-manager",
                           "deep-link", "dialog", "fs", "global-shortcut", "http", "log", "notification", "opener",
                           "os", "process", "shell", "store", "stronghold", "updater", "vivozoz-share", "websocket"})
    EXPECT_NE(std::find(globals.begin(), globals.end(), name), globals.end()) << name;
  EXPECT_EQ(r["emptyObjects"], json::array()) << "scripts not carried";
  EXPECT_EQ(r["core"], json::parse(R"({"invoke":"function","Channel":"function","Resource":"function",
                                       "fixed":true,"globalFixed":true})"));
  EXPECT_TRUE(r["channel"]["id"].is_number_unsigned());
  EXPECT_EQ(r["channel"]["json"], "{\"c\":\"__CHANNEL__:" + std::to_string(r["channel"]["id"].get<uint64_t>()) + "\"}");
  EXPECT_EQ(ok(r["invoke"]), "0.38.91");
  EXPECT_EQ(error(r["unknownCommand"]), "Command plugin:window|no_such_thing not allowed by ACL");

  // Events: the page's own emission and emit_to its window reach its listener, in order;
  // nothing after unlisten.
  EXPECT_EQ(ok(r["emit"]), nullptr);
  EXPECT_EQ(ok(r["emitTo"]), nullptr);
  EXPECT_EQ(error(r["emitToNobody"]), "window not found: no-such-window");
  EXPECT_EQ(r["unlistenEnded"], true);
  ASSERT_EQ(r["heard"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r["heard"][i]["event"], "probe-ping");
    EXPECT_TRUE(r["heard"][i]["id"].is_number_unsigned());
    EXPECT_EQ(r["heard"][i]["payload"], json({{"n", i + 1}}));
  }

  EXPECT_EQ(r["onceEnded"], true);
  EXPECT_EQ(r["heardOnce"], json::array({1}));

  // The window's getters answer sizes, positions and flags of the shapes the page reads.
  const json& w = r["window"];
  for (const char* name : {"innerSize", "outerSize"}) {
    EXPECT_GT(ok(w[name]).value("width", -1), 0) << name;
    EXPECT_GT(ok(w[name]).value("height", -1), 0) << name;
  }
  for (const char* name : {"innerPosition", "outerPosition", "cursorPosition"}) {
    EXPECT_TRUE(ok(w[name])["x"].is_number_integer()) << name;
    EXPECT_TRUE(ok(w[name])["y"].is_number_integer()) << name;
  }
  EXPECT_EQ(ok(w["scaleFactor"]), 1);
  EXPECT_EQ(ok(w["title"]), "Quillmoor");
  EXPECT_TRUE(ok(w["theme"]) == "light" || ok(w["theme"]) == "dark") << w["theme"];
  EXPECT_EQ(ok(w["isVisible"]), true);
  for (const char* name : {"isFocused", "isMaximized", "isMinimized", "isFullscreen", "isDecorated", "isResizable",
                           "isAlwaysOnTop", "isEnabled", "isClosable", "isMaximizable", "isMinimizable"})
    EXPECT_TRUE(ok(w[name]).is_boolean()) << name;
  EXPECT_EQ(ok(w["isMinimized"]), false);
  // Xvfb's one screen, 1280 x 800.
  const json screen = json::parse(R"({"position":{"x":0,"y":0},"size":{"width":1280,"height":800}})");
  for (const char* name : {"currentMonitor", "primaryMonitor", "monitorFromPoint"}) {
    const json m = ok(w[name]);
    EXPECT_TRUE(m["name"].is_string()) << name;
    EXPECT_EQ(m["position"], screen["position"]) << name;
    EXPECT_EQ(m["size"], screen["size"]) << name;
    EXPECT_TRUE(m["workArea"]["size"].is_object()) << name;
    EXPECT_EQ(m["scaleFactor"], 1) << name;
  }
  EXPECT_EQ(ok(w["availableMonitors"]).size(), 1u);
  EXPECT_EQ(error(w["activityName"]), "not supported on this platform");
  EXPECT_EQ(error(w["sceneIdentifier"]), "not supported on this platform");
  EXPECT_EQ(ok(w["getAll"]), json::array({"main"}));
  EXPECT_EQ(ok(w["setTitle"]), nullptr);
  EXPECT_EQ(ok(w["titleAfter"]), "Probe title");
  EXPECT_NE(error(w["unknownLabel"]), "<answered>");
  EXPECT_EQ(ok(w["show"]), nullptr);

  // Paths.
  const json& p = r["path"];
  const std::string app_data = (home_ / "data" / "com.quillmoor.quillmoor").string();
  EXPECT_EQ(ok(p["appData"]), app_data);
  EXPECT_EQ(ok(p["appDataFile"]), app_data + "/notes/a.txt");
  EXPECT_EQ(ok(p["home"]), home_.string());
  EXPECT_EQ(ok(p["join"]), "a/c");
  EXPECT_EQ(ok(p["normalize"]), "/a/c");
  EXPECT_EQ(ok(p["resolve"]), "/a/c");
  EXPECT_EQ(ok(p["dirname"]), "/a/b");
  EXPECT_EQ(ok(p["extname"]), "txt");
  EXPECT_EQ(ok(p["basename"]), "c");
  EXPECT_EQ(ok(p["isAbsolute"]), true);
  EXPECT_NE(error(p["relativeDirectory"]), "<answered>");
  EXPECT_NE(error(p["empty"]), "<answered>");

  // The application.
  EXPECT_EQ(r["app"], json::parse(R"({"name":{"ok":"Quillmoor"},"version":{"ok":"0.38.91"},
      "identifier":{"ok":"com.quillmoor.quillmoor"},"shellVersion":)" + r["app"]["shellVersion"].dump() +
                                  R"(,"bundleType":{"ok":null},"multipleWindows":{"ok":true},
      "registerListener":{"ok":"function"},"removeListener":{"ok":null}})"));
  EXPECT_TRUE(ok(r["app"]["shellVersion"]).is_string());

  // Menus as handles of the page.
  const json& m = r["menu"];
  EXPECT_EQ(m["handle"]["rid"], "number");
  EXPECT_TRUE(m["handle"]["id"].is_string() && !m["handle"]["id"].get<std::string>().empty()) << m["handle"];
  EXPECT_EQ(m["handle"]["kind"], "Menu");
  EXPECT_EQ(m["handle"]["resource"], true);
  EXPECT_EQ(ok(m["append"]), nullptr);
  EXPECT_EQ(ok(m["items"]).size(), 3u);
  EXPECT_EQ(ok(m["itemText"]), "Second");
  EXPECT_EQ(ok(m["itemTextAfter"]), "Second, renamed");
  EXPECT_EQ(ok(m["isChecked"]), true);
  EXPECT_EQ(ok(m["isCheckedAfter"]), false);
  EXPECT_NE(error(m["popupItem"]), "<answered>");
  EXPECT_EQ(error(m["helpMenu"]), "not supported on this platform");
  EXPECT_EQ(ok(m["createDefault"]), "Menu");
  EXPECT_EQ(ok(m["close"]), nullptr);
  EXPECT_TRUE(error(m["afterClose"]).ends_with(" is invalid")) << m["afterClose"];
  EXPECT_TRUE(error(m["closeAgain"]).ends_with(" is invalid")) << m["closeAgain"];

  // Trays.
  const json& t = r["tray"];
  EXPECT_EQ(t["main"], json::parse(R"({"rid":"number","id":"main"})"));
  EXPECT_EQ(t["create"], json::parse(R"({"rid":"number","id":"probe-tray"})"));
  EXPECT_EQ(ok(t["setTooltip"]), nullptr);
  EXPECT_EQ(ok(t["setMenuOnLeftClick"]), nullptr);
  EXPECT_TRUE(t["removeById"].contains("ok")) << t["removeById"];
  EXPECT_EQ(ok(t["close"]), nullptr);
  EXPECT_EQ(ok(t["missing"]), nullptr);

  EXPECT_EQ(ok(r["webview"]["show"]), nullptr);
  EXPECT_EQ(error(r["resources"]["unknown"]), "resource id 4000000 is invalid");

  // Each plugin's object, through at least one harmless call.
  const json& g = r["plugins"];
  EXPECT_EQ(g["store"], json::parse(R"({"resource":true,"set":{},"get":{"ok":{"value":42,"list":["a"]}},
      "has":{"ok":true},"missing":{},"keys":{"ok":["answer"]},"length":{"ok":1},"save":{"ok":null},
      "close":{"ok":null}})"));
  EXPECT_EQ(ok(g["fs"]["mkdir"]), nullptr);
  EXPECT_EQ(ok(g["fs"]["exists"]), true);
  EXPECT_EQ(ok(g["fs"]["existsMissing"]), false);
  EXPECT_NE(error(g["fs"]["outsideScope"]), "<answered>");
  EXPECT_EQ(g["http"], json::parse(R"({"status":200,"type":"text/plain; charset=utf-8","text":"hello from loopback"})"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].headers.find("x-probe: yes"), std::string::npos) << seen[0].headers;
  EXPECT_EQ(ok(g["deepLink"]["getCurrent"]), nullptr);
  EXPECT_TRUE(error(g["dialog"]["badKind"]).starts_with("option `kind` must be")) << g["dialog"];
  EXPECT_EQ(ok(g["notification"]["granted"]), true);
  EXPECT_NE(error(g["opener"]["refused"]), "<answered>");
  EXPECT_NE(error(g["process"]["refused"]), "<answered>");
  EXPECT_EQ(error(g["shell"]["withProgram"]), "opening with a program the page names is not supported on this platform");
  EXPECT_EQ(error(g["stronghold"]["notInitialized"]), "the vault is not initialized: call initialize first");
  EXPECT_EQ(error(g["updater"]["unknownUpdate"]), "resource id 4000000 is invalid");
  EXPECT_EQ(ok(g["share"]["canShare"]), false);
  EXPECT_EQ(error(g["websocket"]["badScheme"]), "unsupported url scheme: gopher");
  // Scripts whose commands this application's pages are not granted: present, refused by the
  // access check.
  EXPECT_EQ(g["os"]["methods"].size(), 9u);
  EXPECT_EQ(error(g["os"]["platform"]), "Command plugin:os|platform not allowed by ACL");
  EXPECT_EQ(error(g["clipboard"]["readText"]), "Command plugin:clipboard-manager|read_text not allowed by ACL");
  EXPECT_FALSE(g["log"]["methods"].empty());
  EXPECT_FALSE(g["globalShortcut"]["methods"].empty());
  for (const auto& [plugin, calls] : g.items())
    for (const auto& [name, settled] : calls.items())
      if (settled.is_object() && settled.contains("error")) {
        EXPECT_FALSE(error(settled).ends_with(" not found")) << plugin << "." << name << ": " << settled;
      }

  app->write_line("quit");
  EXPECT_EQ(app->wait(60s), 0);
}

// Quit while the print dialog is open (its own loop holds the main loop, and the page waits on
// it): the dialog is dismissed and the application ends.
TEST_F(GlobalApi, QuitEndsTheApplicationWhileThePrintDialogIsOpen) {
  auto app = start_page("global-api-print-quit.log");
  ask(*app, {{"step", "print"}});
  ASSERT_TRUE(window_shown("Print")) << "no print dialog on the screen";
  app->write_line("quit");
  EXPECT_EQ(app->wait(60s), 0);
}

// The page's own fetch as a page calls it: an abort given right after the call is honoured, a form
// holding a file goes out as multipart/form-data as a browser sends it, and a header byte beyond
// ASCII reaches the page as its Latin-1 character.
TEST_F(GlobalApi, ThePagesFetchHonoursAnEarlyAbortSendsFormsWithFilesAndReadsLatin1Headers) {
  LoopbackHttp server("127.0.0.1", 0, [](const HttpRequestSeen& request) {
    if (request.target == "/form") return HttpReply{200, "text/plain", "got it"};
    if (request.target == "/latin1") return HttpReply{200, "text/plain; charset=caf\xe9", "latin"};
    return HttpReply{200, "text/plain", "answered"};
  });
  ASSERT_TRUE(server.listening());
  auto app = start_page("global-api-http.log");
  ask(*app, {{"step", "http"}, {"httpUrl", "http://127.0.0.1:" + std::to_string(server.port())}});
  json report = next_report(*app, "http");
  ASSERT_TRUE(report.is_object()) << "the page never reported";
  ASSERT_FALSE(report.contains("error")) << report.dump(2);
  const json& r = report["result"];
  SCOPED_TRACE(r.dump(2));

  EXPECT_EQ(error(r["abort"]), "AbortError: Request cancelled");
  EXPECT_EQ(r["form"], json::parse(R"({"status":200,"text":"got it"})"));
  EXPECT_EQ(r["latin1"], json::parse(R"({"type":"text/plain; charset=caf\u00e9","text":"latin"})"));

  std::optional<HttpRequestSeen> form;
  for (const auto& seen : server.requests())
    if (seen.target == "/form") form = seen;
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->method, "POST");
  static const std::string kType = "content-type: multipart/form-data; boundary=";
  std::string lowered = form->headers;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = lowered.find(kType);
  ASSERT_NE(at, std::string::npos) << form->headers;
  const size_t end = form->headers.find("\r\n", at);
  const std::string boundary = form->headers.substr(at + kType.size(), end == std::string::npos ? end : end - at - kType.size());
  const std::string expected = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nDraft\r\none\r\n--" +
                               boundary + "\r\nContent-Disposition: form-data; name=\"scene\"; filename=\"scene 1.bin\"\r\n" +
                               "Content-Type: application/x-scene\r\n\r\n" + std::string("\x00\x01\x02\xff", 4) + "\r\n--" +
                               boundary + "--\r\n";
  EXPECT_EQ(form->body, expected);
}

// The same under GTK's own scale factor 2 (GDK_SCALE), where one pixel of the page is two of the
// screen: the getters answer physical pixels, as the X server counts them.
class GlobalApiAtScale : public GlobalApi, public ::testing::WithParamInterface<int> {
 protected:
  std::unique_ptr<Child> start_scaled(const std::string& name) {
    return start_page(name + "-x" + std::to_string(GetParam()) + ".log", {"GDK_SCALE=" + std::to_string(GetParam())});
  }
};

TEST_P(GlobalApiAtScale, WindowGettersAnswerWhatTheWindowSystemReportsAfterAMoveAndAResize) {
  const int scale = GetParam();
  auto app = start_scaled("global-api-geometry");
  // Places in GTK's (logical) pixels, small enough for the screen at either scale.
  struct Place {
    int x, y, width, height;
  };
  for (Place place : {Place{50, 40, 320, 240}, Place{150, 100, 260, 180}}) {
    SCOPED_TRACE(std::to_string(place.width) + "x" + std::to_string(place.height));
    app->write_line("place main " + std::to_string(place.x) + " " + std::to_string(place.y) + " " +
                    std::to_string(place.width) + " " + std::to_string(place.height));
    ASSERT_EQ(app->read_line_starting("PLACED ", 60s), "PLACED main") << "GTK never saw the window there";
    ask(*app, {{"step", "geometry"}});
    json report = next_report(*app, "geometry");
    ASSERT_TRUE(report.is_object() && report.contains("result")) << report;
    const json& g = report["result"];
    std::optional<TopWindow> x;
    ASSERT_TRUE(eventually([&] { return (x = main_window(display_.name())).has_value(); }, 60s));
    // Without a window manager there is no frame: the outer box is the inner one.
    const json size = {{"width", x->width}, {"height", x->height}};
    const json position = {{"x", x->x}, {"y", x->y}};
    EXPECT_EQ(size, json({{"width", place.width * scale}, {"height", place.height * scale}}));
    EXPECT_EQ(position, json({{"x", place.x * scale}, {"y", place.y * scale}}));
    EXPECT_EQ(g["innerSize"], size);
    EXPECT_EQ(g["outerSize"], size);
    EXPECT_EQ(g["innerPosition"], position);
    EXPECT_EQ(g["outerPosition"], position);
    EXPECT_EQ(g["scaleFactor"], scale);
  }
  app->write_line("quit");
  EXPECT_EQ(app->wait(60s), 0);
}

TEST_P(GlobalApiAtScale, AMenuThePagePopsUpSendsTheClickedItemToThePagesChannel) {
  auto app = start_scaled("global-api-menu");
  // Where the menu opens, in the window's physical pixels.
  const int at_x = 60, at_y = 40;
  ask(*app, {{"step", "menu"}, {"at", {{"x", at_x}, {"y", at_y}}}});
  ASSERT_TRUE(next_report(*app, "menu-shown").is_object()) << "the menu was not popped up";
  std::optional<TopWindow> menu;
  ASSERT_TRUE(eventually(
      [&] {
        // GTK keeps a small popup of its own off the screen; the menu is the one on it.
        for (const auto& w : top_windows(display_.name()))
          if (w.mapped && w.override_redirect && w.x >= 0 && w.y >= 0 && w.width > 20 && w.height > 10) menu = w;
        return menu.has_value();
      },
      60s))
      << "no menu on the screen";
  std::optional<TopWindow> main;
  ASSERT_TRUE(eventually([&] { return (main = main_window(display_.name())).has_value(); }, 60s));
  // The menu's box starts where the page asked (GTK keeps a few pixels of margin around it).
  EXPECT_NEAR(menu->x, main->x + at_x, 12);
  EXPECT_NEAR(menu->y, main->y + at_y, 12);
  // Its only item fills the middle of the menu.
  ASSERT_TRUE(click_at(display_.name(), menu->x + menu->width / 2, menu->y + menu->height / 2));
  json activated = next_report(*app, "menu-activated", 60s);
  ASSERT_TRUE(activated.is_object()) << "the click never reached the page";
  EXPECT_EQ(activated["id"], "probe-say");
  app->write_line("quit");
  EXPECT_EQ(app->wait(60s), 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, GlobalApiAtScale, ::testing::Values(1, 2));

}  // namespace
}  // namespace qm::testing
