// The application's origin in the real window: a page of another origin, served by a loopback
// server of the test, gets no bridge object, no events and nothing from the asset and stream
// schemes when it is framed in our page; and every way a page has of taking the window to another
// origin (a script, a link, a link that asks for a new window) leaves the window on its own page and
// hands the address to the desktop (a fake in the probe host, reported as "browser").
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "desktop/desktop_fixture.h"
#include "desktop/loopback_http.h"
#include "shell/scheme.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The framed page: it tells its own server what it could reach, and sets a trap for anything
// delivered to it as if it held the bridge.
constexpr std::string_view kFramePage = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const seen = { bridge: typeof window.__QM_SHELL__, api: typeof window.__QUILLMOOR__ };
  const caught = (what) => fetch('/caught?' + encodeURIComponent(what));
  window.__QM_SHELL__ = { deliver: { event: (name, payload) => caught(name + ' ' + payload), channel: (id, payload) => caught(payload) } };
  const read = async (url) => {
    try {
      const response = await fetch(url);
      return response.status + ' ' + (await response.text());
    } catch (error) {
      return 'refused';
    }
  };
  seen.asset = await read(new URLSearchParams(location.search).get('asset'));
  seen.stream = await read('quillstream://localhost/abc123');
  await fetch('/seen?' + encodeURIComponent(JSON.stringify(seen)));
})();
</script>)";

// A page the window must never show: if it ever runs, its server hears of it.
constexpr std::string_view kTopPage =
    R"(<!doctype html><meta charset="utf-8"><script>fetch('/ran?' + typeof window.__QM_SHELL__);</script>)";

HttpReply serve_foreign(const HttpRequestSeen& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == "/frame.html") return {200, "text/html", std::string(kFramePage)};
  if (path == "/top.html" || path == "/link.html" || path == "/popup.html") return {200, "text/html", std::string(kTopPage)};
  return {200, "text/plain", ""};
}

TEST_F(Desktop, ThePageOfAnotherOriginGetsNothingAndTheWindowNeverLeavesItsOrigin) {
  LoopbackHttp foreign("127.0.0.1", 0, serve_foreign);
  ASSERT_TRUE(foreign.listening());
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(foreign.port());
  auto targets = [&](std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& r : foreign.requests())
      if (r.target.starts_with(prefix)) found.push_back(r.target);
    return found;
  };

  const fs::path picture = home_ / "data" / "admitted.png";
  std::ofstream(picture, std::ios::binary) << "PNG-SECRET";
  auto app = start(QM_PROBE, "origin.log", {std::string("QM_PROBE_PAGES=") + QM_ORIGIN_PAGES});
  json ready = next_report(*app, "ready");
  ASSERT_TRUE(ready.is_object()) << "the page never reported";
  ASSERT_FALSE(ready.contains("error")) << ready.dump();
  EXPECT_EQ(ready["origin"], "quillmoor-app://localhost");
  EXPECT_EQ(ready["bridge"], "object");
  app->write_line("admit " + picture.string());
  ASSERT_EQ(app->read_line_starting("ADMITTED ", 60s), "ADMITTED ok");

  // Our page reads the admitted picture; the frame of another origin can read neither it nor a
  // stream, and has no bridge of its own.
  // (The test's folders have no character a URL path would need to escape.)
  const std::string asset = "asset://localhost" + picture.string();
  app->write_line("emit origin-do " + json({{"step", "frame"}, {"foreign", elsewhere}, {"asset", asset}}).dump());
  json frame = next_report(*app, "frame");
  ASSERT_TRUE(frame.is_object()) << "the page never framed the other origin";
  EXPECT_EQ(frame["own"], json({{"status", 200}, {"body", "PNG-SECRET"}})) << frame.dump();
  ASSERT_TRUE(eventually([&] { return !targets("/seen?").empty(); }, 60s)) << "the framed page never reported";
  std::string seen_text;
  ASSERT_TRUE(shell::percent_decode(targets("/seen?").front().substr(6), seen_text));
  json seen = json::parse(seen_text, nullptr, false);
  EXPECT_EQ(seen["bridge"], "undefined") << seen.dump();
  EXPECT_EQ(seen["api"], "undefined") << seen.dump();
  EXPECT_EQ(seen["asset"], "refused") << seen.dump();
  EXPECT_EQ(seen["stream"], "refused") << seen.dump();

  // An event with something secret in it goes to our page alone.
  app->write_line(R"(emit origin-event {"code":"secret"})");

  // A script, a link and a link that asks for a new window (clicked by the person): each address
  // goes to the desktop, and the window keeps our page.
  for (const std::string step : {"script", "link", "popup"}) {
    app->write_line("emit origin-do " + json({{"step", step}, {"foreign", elsewhere}}).dump());
    if (step == "popup") {
      ASSERT_TRUE(next_report(*app, "popup").is_object()) << "the page never showed the link";
      auto main = main_window(display_.name());
      ASSERT_TRUE(main.has_value());
      ASSERT_TRUE(click_at(display_.name(), main->x + main->width / 2, main->y + main->height / 2));
    }
    json browser = next_report(*app, "browser");
    ASSERT_TRUE(browser.is_object()) << step << ": nothing was handed to the desktop";
    EXPECT_EQ(browser["url"], elsewhere + "/" + (step == "script" ? "top" : step) + ".html") << step;
    app->write_line("emit origin-do " + json({{"step", "still"}}).dump());
    json still = next_report(*app, "still");
    ASSERT_TRUE(still.is_object()) << step << ": our page is gone from the window";
    EXPECT_EQ(still["origin"], "quillmoor-app://localhost") << step;
    EXPECT_EQ(still["events"], json::parse(R"([{"code":"secret"}])")) << step;
  }

  // No page of the other origin ever ran in the window, and nothing reached the frame's trap.
  EXPECT_TRUE(targets("/ran").empty());
  EXPECT_TRUE(targets("/caught").empty());
  app->write_line("quit");
  EXPECT_EQ(app->wait(60s), 0);
}

}  // namespace
}  // namespace qm::testing
