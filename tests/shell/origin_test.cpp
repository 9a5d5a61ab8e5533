// The one origin rule: only documents of the application's own origin get events, channel messages
// and answers of the custom schemes, and a window's top document never leaves that origin.
#include <gtest/gtest.h>

#include "shell/bridge.h"
#include "shell/fixture.h"
#include "shell/origin.h"

namespace qm::shell {
namespace {

// Setting `dev_origin` replaces the custom scheme as the application's own origin; it does not add
// a second one, as the tables below show.
Context dev_context() {
  Context context = testing::two_window_context();
  context.dev_origin = "http://localhost:1420";
  return context;
}

TEST(OriginRule, ADocumentIsOursOnlyWhenItAndItsWindowsPageAreOfOurOrigin) {
  const Context release = testing::two_window_context();
  const Context dev = dev_context();
  struct Case {
    const Context* context;
    std::string origin, page_origin;
    bool own;
  };
  const Case cases[] = {
      {&release, "quillmoor-app://localhost", "quillmoor-app://localhost", true},
      {&release, "https://evil.example", "quillmoor-app://localhost", false},  // a foreign frame in our page
      {&release, "quillmoor-app://localhost", "https://evil.example", false},  // our page framed elsewhere
      {&release, "https://evil.example", "https://evil.example", false},
      {&release, "", "quillmoor-app://localhost", false},
      {&release, "quillmoor-app://localhost", "", false},
      {&release, "http://localhost:1420", "http://localhost:1420", false},  // no page server in a release build
      {&dev, "http://localhost:1420", "http://localhost:1420", true},
      {&dev, "quillmoor-app://localhost", "quillmoor-app://localhost", false},
      {&dev, "http://localhost:1421", "http://localhost:1421", false},
      {&dev, "http://127.0.0.1:1420", "http://127.0.0.1:1420", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_own_document(*c.context, c.origin, c.page_origin), c.own) << c.origin << " in " << c.page_origin;

  EXPECT_EQ(document_origin("quillmoor-app://localhost/app/index.html?x#y"), "quillmoor-app://localhost");
  EXPECT_EQ(document_origin("blob:quillmoor-app://localhost/5a1e"), "quillmoor-app://localhost");
  EXPECT_EQ(document_origin("HTTP://user:pw@LocalHost:1420/app/"), "http://localhost:1420");
  EXPECT_EQ(document_origin("about:blank"), "");
  EXPECT_EQ(document_origin("mailto:someone@example.com"), "");
}

TEST(OriginRule, TheBridgeAndItsMessagesAreForDocumentsOfOurOriginOnly) {
  const std::string bridge = bridge_script_for("quillmoor-app://localhost");
  // The guard is part of the script and runs inside the page, so a document of another origin that
  // receives the script still installs no bridge.
  EXPECT_TRUE(bridge.starts_with("if (location.origin === \"quillmoor-app://localhost\") (() => {")) << bridge.substr(0, 80);
  PageMessage event;
  event.event = "deep-link://new-url";
  event.json = "[\"quillmoor://login?code=1\"]";
  // The origin is tested again when the script runs, which covers a page that changed after the
  // message was sent, and the second test skips a page without a bridge. The payload travels as a
  // JavaScript string holding JSON, hence the double escaping of its quotes.
  EXPECT_EQ(page_script(event, "http://localhost:1420"),
            "location.origin===\"http://localhost:1420\"&&window.__QM_SHELL__&&window.__QM_SHELL__.deliver.event("
            "\"deep-link://new-url\",\"[\\\"quillmoor://login?code=1\\\"]\");");
}

TEST(OriginRule, APageOfAnotherOriginGetsNoEventsAndNoChannelMessages) {
  auto h = testing::build(Builder());
  auto& page = h.page("main");
  page.navigate("https://evil.example/steal.html");
  page.listen("deep-link://new-url");
  const uint32_t id = page.make_channel();
  auto window = h.app->window("main");
  // The channel is made with the foreign page's current generation, so it is not stale; only the
  // origin rule can hold its message back.
  Channel channel(h.app.get(), "main", window->page_generation(), id);

  h.app->emit("deep-link://new-url", R"(["quillmoor://login?code=secret"])");
  h.app->emit_to("main", "deep-link://new-url", R"(["/home/someone/opened.fountain"])");
  channel.send(R"({"token":"secret"})");
  h.loop->pump();
  EXPECT_TRUE(page.events().empty());
  EXPECT_TRUE(page.channel_messages(id).empty());
  EXPECT_FALSE(window->shows_own_page());

  // Back on our own page, the same messages arrive.
  page.navigate("quillmoor-app://localhost/app/");
  // Navigating gives a new page, so the listener and the channel have to be set up again, with the
  // generation read after the navigation.
  page.listen("deep-link://new-url");
  const uint32_t fresh = page.make_channel();
  Channel ours(h.app.get(), "main", window->page_generation(), fresh);
  h.app->emit("deep-link://new-url", R"(["quillmoor://login?code=1"])");
  ours.send("1");
  h.loop->pump();
  // Exactly one event shows that the messages sent while the foreign page was up were dropped and
  // not saved for later.
  EXPECT_EQ(page.events().size(), 1u);
  EXPECT_EQ(page.channel_messages(fresh).size(), 1u);
}

// `follow` acts like a link clicked in the page and reports whether the window itself went there.
// A blob URL of our own origin stays; "about:blank" has no origin and is handed out like a foreign
// address. Under the dev context the custom scheme counts as elsewhere too.
TEST(OriginRule, ANavigationElsewhereIsHandedToTheDesktopAndTheWindowStays) {
  struct Case {
    Context context;
    std::string url;
    bool stays_in_window;
  };
  const Case cases[] = {
      {testing::two_window_context(), "quillmoor-app://localhost/app/other.html", true},
      {testing::two_window_context(), "blob:quillmoor-app://localhost/1f2e", true},
      {testing::two_window_context(), "https://evil.example/phish", false},
      {testing::two_window_context(), "http://localhost:1420/app/", false},
      {testing::two_window_context(), "mailto:someone@example.com", false},
      {testing::two_window_context(), "about:blank", false},
      {dev_context(), "http://localhost:1420/app/other.html", true},
      {dev_context(), "http://localhost:1421/app/", false},
      {dev_context(), "quillmoor-app://localhost/app/", false},
  };
  for (const auto& c : cases) {
    // Declared before the application, because the callback writes to it by reference.
    std::vector<std::string> handed;
    Builder builder;
    builder.open_url_elsewhere([&](std::string_view url) {
      handed.emplace_back(url);
      return ok();
    });
    auto h = testing::build(std::move(builder), c.context);
    auto& page = h.page("main");
    // The address is copied before the attempt, so the check can tell that a refused navigation
    // left the window where it was.
    const std::string before = page.url();
    EXPECT_EQ(page.follow(c.url), c.stays_in_window) << c.url;
    EXPECT_EQ(page.url(), c.stays_in_window ? c.url : before) << c.url;
    // A navigation that stays hands over nothing; one that leaves hands over its URL once and
    // unchanged.
    EXPECT_EQ(handed, c.stays_in_window ? std::vector<std::string>{} : std::vector<std::string>{c.url}) << c.url;
  }
}

TEST(OriginRule, ASchemeAnswersOnlyOurPagesAndOnlyOurPagesMayReadIt) {
  int served = 0;
  Builder builder;
  builder.register_uri_scheme("probe", [&](App&, SchemeRequest, SchemeResponder responder) {
    ++served;
    SchemeResponse response;
    response.body = "data";
    response.headers = {{"Access-Control-Allow-Origin", "*"}};  // a handler's own grant does not stand
    responder.respond(std::move(response));
  });
  auto h = testing::build(std::move(builder));
  auto& page = h.page("main");

  auto own = page.fetch("probe://localhost/x");
  ASSERT_TRUE(h.wait(own));
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->body, "data");
  // The whole header list is compared, so the handler's "*" must have been replaced by our origin
  // and not merely joined by it.
  EXPECT_EQ(own->headers, (Headers{{"access-control-allow-origin", "quillmoor-app://localhost"}}));

  // Both frame requests are made while our own page is on top, so the frame's origin alone
  // decides; the third request comes after the window itself has gone to the foreign page.
  auto framed = page.fetch_from_frame("https://evil.example", "probe://localhost/x");
  auto framed_post = page.fetch_from_frame("https://evil.example", "probe://localhost/x", "POST");
  page.navigate("https://evil.example/");
  auto foreign = page.fetch("probe://localhost/x");
  for (const auto& call : {framed, framed_post, foreign}) {
    ASSERT_TRUE(h.wait(call));
    EXPECT_EQ(call->status, 403);
    EXPECT_EQ(call->body, "only the application's own pages may use this scheme");
    // Without this header the foreign page cannot read even the refusal.
    EXPECT_FALSE(find_header(call->headers, "access-control-allow-origin").has_value());
  }
  EXPECT_EQ(served, 1) << "the handler never saw a refused request";
}

}  // namespace
}  // namespace qm::shell
