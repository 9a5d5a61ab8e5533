// The command bridge as a page sees it: calls, answers, refusals, channels and events.
#include <gtest/gtest.h>

#include <thread>

#include "shell/json_text.h"
#include "shell/fixture.h"

namespace qm::shell {
namespace {

using testing::Harness;

// A handler with a few commands of each shape.
struct Commands {
  std::vector<std::string> seen;
  // Moving an Invoke in here keeps its resolver alive, so the call stays open after the handler
  // returns instead of being rejected as the "dropped" command is.
  std::vector<Invoke> parked;  // answered later by the test
  std::vector<std::thread> threads;

  // A std::thread that is still joinable when destroyed ends the process, so the workers of
  // "later" and "stream" are joined first.
  ~Commands() {
    for (auto& t : threads) t.join();
  }

  // The handler keeps `this`, so the Commands object must stay in place for as long as the
  // application can call it. Returning true means the command was taken, even if it was rejected
  // or will be answered later; returning false leads to the "not found" answer.
  CommandHandler handler() {
    return [this](Invoke& call) {
      seen.push_back(call.name());
      const std::string& name = call.name();
      // The comma operator discards what the resolver returns, so the command counts as handled
      // whatever came of the answer.
      if (name == "echo") return call.resolver().resolve_json(call.args()->dump()), true;
      if (name == "bytes") {
        // There is a raw payload only when the page sent bytes; a JSON body such as "{}" gives
        // null here and the command rejects in its own words.
        const RawPayload* raw = call.raw();
        if (!raw) return call.resolver().reject("expected the request's bytes"), true;
        // The test sends the header as "X-Request-Id" and it is found by its lower-case name; a
        // request without it would answer with "-" before the colon.
        std::string id(find_header(raw->headers, "x-request-id").value_or("-"));
        call.resolver().resolve_raw(id + ":" + raw->bytes);
        return true;
      }
      if (name == "twice") {
        // The first answer settles the call and reports true. Whatever follows, a second result or
        // a rejection, reports false and changes nothing.
        EXPECT_TRUE(call.resolver().resolve_json("1"));
        EXPECT_FALSE(call.resolver().resolve_json("2"));
        EXPECT_FALSE(call.resolver().reject("three"));
        return true;
      }
      if (name == "later") {
        // The resolver moves into the thread, so the handler can return true with the call still
        // open and the answer comes from outside the main thread.
        threads.emplace_back([resolver = std::move(call.resolver())]() mutable { resolver.resolve_json("\"late\""); });
        return true;
      }
      if (name == "dropped") {
        // Moving the resolver into a local ends its life when this block returns, without an
        // answer, which is what makes the bridge reject the call.
        Resolver gone = std::move(call.resolver());
        return true;
      }
      if (name == "throws") throw std::runtime_error("handler broke");
      if (name == "stream") {
        auto channel = call.channel((*call.args())["onEvent"]);
        if (!channel) return call.resolver().reject(channel.message()), true;
        // One worker sends 50 tokens and one "done", 51 messages in all, and answers only
        // afterwards. Keeping them on a single thread is what gives the test a definite order to
        // check.
        threads.emplace_back([channel = *channel, resolver = std::move(call.resolver())]() mutable {
          for (int i = 0; i < 50; ++i) channel.send("{\"type\":\"token\",\"i\":" + std::to_string(i) + "}");
          channel.send("{\"type\":\"done\"}");
          resolver.resolve_json("7");
        });
        return true;
      }
      if (name == "park") {
        // The whole Invoke is kept, arguments and resolver together, so a test can open the
        // channel and answer after the page has changed.
        parked.push_back(std::move(call));
        return true;
      }
      return false;
    };
  }
};

// Each test gets its own Commands and its own application with the main and splashscreen windows,
// so `seen` and `parked` start empty and channel ids start afresh.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder builder;
    builder.invoke_handler(commands_.handler());
    h_ = testing::build(std::move(builder));
  }
  // Declared before `h_` and therefore destroyed after it: the application's handler points at
  // this object, so swapping the two would leave that pointer dangling during shutdown.
  Commands commands_;
  Harness h_;
};

// The allowed origin is the context's `frontend_scheme` followed by "://localhost". Bodies are
// compared as parsed JSON, so spacing in the dumped text does not matter.
TEST_F(Bridge, JsonCallAnswersWithJson) {
  auto call = h_.page().invoke("echo", R"({"a":[1,2],"b":"x"})");
  ASSERT_TRUE(h_.wait(call));
  EXPECT_EQ(call->status, 200);
  EXPECT_EQ(call->mime, "application/json");
  EXPECT_EQ(call->json(), nlohmann::json::parse(R"({"a":[1,2],"b":"x"})"));
  EXPECT_EQ(*find_header(call->headers, "access-control-allow-origin"), "quillmoor-app://localhost");
}

// An empty body is not valid JSON in itself, yet it must reach the handler as `{}` and not be
// refused as malformed.
TEST_F(Bridge, EmptyBodyIsAnEmptyArgumentsObject) {
  auto call = h_.page().invoke("echo", "");
  ASSERT_TRUE(h_.wait(call));
  EXPECT_EQ(call->json(), nlohmann::json::object());
}

TEST_F(Bridge, RawBytesArriveWithTheirHeadersAndAnswerWithBytes) {
  // The length is given because the text begins with a zero byte; without it the string would end
  // there and be empty. Three bytes, a blank and "payload" make 11.
  std::string bytes("\x00\x01\xff payload", 11);
  auto call = h_.page().invoke_raw("bytes", bytes, {{"X-Request-Id", "r-42"}});
  ASSERT_TRUE(h_.wait(call));
  EXPECT_EQ(call->status, 200);
  EXPECT_EQ(call->mime, "application/octet-stream");
  EXPECT_EQ(call->body, "r-42:" + bytes);
}

// A command that wants bytes is called with JSON here. The bridge lets the call through, and the
// handler's own rejection text reaches the page with status 400.
TEST_F(Bridge, KeyedCommandCalledWithBytesGetsItsOwnFailure) {
  auto call = h_.page().invoke("bytes", "{}");
  ASSERT_TRUE(h_.wait(call));
  EXPECT_EQ(call->status, 400);
  EXPECT_EQ(call->error(), "expected the request's bytes");
}

TEST_F(Bridge, UnknownNamesAreNotFoundAndMatchingIsCaseSensitive) {
  // The error repeats the name character for character, so the trailing blank, the inner space and
  // the slash must all survive the trip from the page.
  for (std::string name : {"nope", "ECHO", "Echo", "echo ", "close splash/screen"}) {
    auto call = h_.page().invoke(name);
    ASSERT_TRUE(h_.wait(call));
    EXPECT_EQ(call->status, 400);
    EXPECT_EQ(call->error(), "Command " + name + " not found");
  }
}

TEST_F(Bridge, MalformedArgumentsAreRefusedBeforeTheHandler) {
  // 200 nested arrays inside the outer object go well past the limit of 128 levels.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  struct Case {
    std::string body, error;
  };
  for (const auto& c : std::vector<Case>{
           {"[1,2]", "the arguments of command echo must be a JSON object"},
           {"\"text\"", "the arguments of command echo must be a JSON object"},
           {"{\"a\":", "invalid arguments for command echo: "},
           {"{\"a\":" + deep + "}", "invalid arguments for command echo: JSON nested deeper than 128 levels"},
       }) {
    auto call = h_.page().invoke("echo", c.body);
    ASSERT_TRUE(h_.wait(call));
    EXPECT_EQ(call->status, 400);
    // Only the beginning is compared, because for broken JSON such as `{"a":` the parser's own
    // message follows the colon.
    EXPECT_TRUE(call->error().starts_with(c.error)) << call->error();
  }
  EXPECT_TRUE(commands_.seen.empty());
}

TEST_F(Bridge, OwnCommandsAreOnlyForTheApplicationsOwnPages) {
  auto& page = h_.page();
  // A remote page shown in the window.
  page.navigate("https://evil.example/");
  // The window is still "main", but its document now has a foreign origin, and that alone is
  // enough for a refusal.
  auto remote = page.invoke("echo", "{}");
  ASSERT_TRUE(h_.wait(remote));
  EXPECT_EQ(remote->status, 400);
  EXPECT_EQ(remote->error(), "Command echo not allowed by ACL");

  // A frame of another origin inside our page: the engine names the frame's origin.
  page.navigate("quillmoor-app://localhost/app/");
  // The top document is ours again, so only the origin of the calling frame can cause this
  // refusal.
  auto framed = page.invoke_from_frame("https://evil.example", "echo");
  ASSERT_TRUE(h_.wait(framed));
  EXPECT_EQ(framed->error(), "Command echo not allowed by ACL");

  // Our own page again.
  auto own = page.invoke("echo", "{}");
  ASSERT_TRUE(h_.wait(own));
  EXPECT_EQ(own->status, 200);
  // Three calls to echo were made and one entry is left, so neither refused call got as far as the
  // handler.
  EXPECT_EQ(commands_.seen, std::vector<std::string>{"echo"});
}

TEST_F(Bridge, OnlyTheFirstAnswerReachesThePage) {
  auto call = h_.page().invoke("twice");
  ASSERT_TRUE(h_.wait(call));
  EXPECT_EQ(call->body, "1");
}

// `wait` pumps the loop until the call is done; without that pumping the worker's answer would
// have no way to reach the page.
TEST_F(Bridge, AnswerFromAnotherThreadArrivesThroughTheMainLoop) {
  auto call = h_.page().invoke("later");
  ASSERT_TRUE(h_.wait(call));
  EXPECT_EQ(call->json(), "late");
}

TEST_F(Bridge, AResolverDroppedWithoutAnswerRejectsTheCall) {
  auto call = h_.page().invoke("dropped");
  ASSERT_TRUE(h_.wait(call));
  EXPECT_EQ(call->status, 400);
  EXPECT_EQ(call->error(), "command dropped ended without an answer");
}

// The exception must not escape into the loop. Its text comes back behind the same "panic at
// unknown: " prefix that MainQueue logs for a task that throws.
TEST_F(Bridge, AHandlerThatThrowsRejectsWithThePanicReport) {
  auto call = h_.page().invoke("throws");
  ASSERT_TRUE(h_.wait(call));
  EXPECT_EQ(call->status, 400);
  EXPECT_EQ(call->error(), "panic at unknown: handler broke");
}

// Nothing is pumped between the wait and the reading of the messages, so all 51 must have been
// delivered by the time the call counts as done.
TEST_F(Bridge, ChannelMessagesArriveInOrderBeforeTheAnswerIsRead) {
  auto& page = h_.page();
  uint32_t id = page.make_channel();
  auto call = page.invoke("stream", "{\"onEvent\":" + headless::Page::channel_arg(id) + "}");
  ASSERT_TRUE(h_.wait(call));
  EXPECT_EQ(call->body, "7");
  const auto& messages = page.channel_messages(id);
  ASSERT_EQ(messages.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(messages[i]["i"], i);
  EXPECT_EQ(messages.back()["type"], "done");
}

// A valid reference is a text with a decimal id from 1 to 4294967295. The cases are a bare number,
// no id, a letter, zero, a negative id, 2^32 (one past the 32-bit range) and an object.
TEST_F(Bridge, ChannelArgumentsMustNameAChannel) {
  for (std::string arg : {"7", "\"__CHANNEL__:\"", "\"__CHANNEL__:x1\"", "\"__CHANNEL__:0\"", "\"__CHANNEL__:-1\"",
                          "\"__CHANNEL__:4294967296\"", "{\"id\":1}"}) {
    auto call = h_.page().invoke("stream", "{\"onEvent\":" + arg + "}");
    ASSERT_TRUE(h_.wait(call));
    EXPECT_EQ(call->error(), "invalid channel reference, expected a text of the form `__CHANNEL__:<id>`") << arg;
  }
}

TEST_F(Bridge, AReloadedPageGetsNothingMeantForItsPredecessor) {
  auto& page = h_.page();
  uint32_t id = page.make_channel();
  auto call = page.invoke("park", "{\"onEvent\":" + headless::Page::channel_arg(id) + "}");
  // A parked call cannot finish yet, so this pumps the loop once; `wait` would have nothing to
  // wait for.
  h_.loop->pump();
  ASSERT_EQ(commands_.parked.size(), 1u);
  Invoke& parked = commands_.parked[0];
  auto channel = parked.channel((*parked.args())["onEvent"]).value();
  channel.send("1");
  h_.loop->pump();
  EXPECT_EQ(page.channel_messages(id).size(), 1u);

  page.navigate("quillmoor-app://localhost/app/");
  uint32_t fresh = page.make_channel();
  ASSERT_EQ(fresh, 1u) << "the new page reuses the id on purpose";
  // The old channel carries the same number as the new page's channel, so the id cannot tell them
  // apart; the channel must also remember which page it was made for.
  channel.send("2");
  h_.loop->pump();
  EXPECT_TRUE(page.channel_messages(fresh).empty());
  // Answering a call whose page has gone must still complete it, so that nothing keeps waiting for
  // it.
  parked.resolver().resolve_null();
  ASSERT_TRUE(h_.wait(call));
}

TEST_F(Bridge, EventsReachListeningPagesFromAnyThread) {
  auto& main = h_.page("main");
  auto& splash = h_.page("splashscreen");
  main.listen("pool-lost");
  splash.listen("pool-lost");
  main.listen("deep-link://new-url");
  // The thread is joined before the pump, so all three messages are already queued. `emit` goes to
  // each window that listens and `emit_to` to one, which leaves two events for main and one for
  // splashscreen; "unheard" has no listener and must cause no page error.
  std::thread([&] {
    h_.app->emit("pool-lost", "{\"reason\":\"gone\"}");
    h_.app->emit("unheard", "1");
    h_.app->emit_to("main", "deep-link://new-url", R"(["file:///a b.txt"])");
  }).join();
  h_.loop->pump();
  ASSERT_EQ(main.events().size(), 2u);
  EXPECT_EQ(main.events()[0].event, "pool-lost");
  EXPECT_EQ(main.events()[0].payload["reason"], "gone");
  EXPECT_EQ(main.events()[1].payload[0], "file:///a b.txt");
  ASSERT_EQ(splash.events().size(), 1u);
  EXPECT_TRUE(main.errors().empty());
}

// The preflight is answered by the bridge itself with an empty-content status and the requested
// header names echoed back; the "bytes" command must not run for it.
TEST_F(Bridge, PreflightAllowsThePostAndItsHeaders) {
  auto call = h_.page().fetch("ipc://localhost/bytes", "OPTIONS",
                              {{"Access-Control-Request-Headers", "content-type,x-request-id"}});
  ASSERT_TRUE(h_.wait(call));
  EXPECT_EQ(call->status, 204);
  EXPECT_EQ(*find_header(call->headers, "access-control-allow-headers"), "content-type,x-request-id");
  EXPECT_EQ(*find_header(call->headers, "access-control-allow-methods"), "POST, OPTIONS");
  EXPECT_TRUE(commands_.seen.empty());
}

// Plugin commands go through the access check, then to the plugin that owns them.
struct Greeter : Plugin {
  std::string name() const override { return "greeter"; }
  // The command arrives without its "plugin:greeter|" prefix. Returning false makes the bridge
  // report the full name as not found.
  bool handle(std::string_view command, Invoke& call) override {
    if (command != "hello") return false;
    call.resolver().resolve_json("\"hi " + call.caller().window_label + "\"");
    return true;
  }
};

TEST(BridgePlugins, PluginCommandsNeedTheAccessCheck) {
  {
    Builder builder;
    builder.plugin(std::make_unique<Greeter>());
    auto h = testing::build(std::move(builder));
    // No `acl` was given to this builder, so even the application's own main page is refused:
    // plugin commands are closed by default.
    auto call = h.page().invoke("plugin:greeter|hello");
    ASSERT_TRUE(h.wait(call));
    EXPECT_EQ(call->error(), "Command plugin:greeter|hello not allowed by ACL");
  }
  Builder builder;
  // The check sees the full key and decides before the plugin does. A value, even empty scopes,
  // admits the call and nullopt refuses it; "bye" therefore passes here and fails only as not
  // found, while the splashscreen window is refused for its label.
  builder.plugin(std::make_unique<Greeter>()).acl([](std::string_view key, const Caller& caller) {
    return caller.own_page && caller.window_label == "main" && key.starts_with("plugin:greeter|")
               ? std::optional<CommandScopes>(CommandScopes{})
               : std::nullopt;
  });
  auto h = testing::build(std::move(builder));
  auto ok = h.page("main").invoke("plugin:greeter|hello");
  ASSERT_TRUE(h.wait(ok));
  EXPECT_EQ(ok->json(), "hi main");
  auto splash = h.page("splashscreen").invoke("plugin:greeter|hello");
  ASSERT_TRUE(h.wait(splash));
  EXPECT_EQ(splash->error(), "Command plugin:greeter|hello not allowed by ACL");
  auto unknown = h.page("main").invoke("plugin:greeter|bye");
  ASSERT_TRUE(h.wait(unknown));
  EXPECT_EQ(unknown->error(), "Command plugin:greeter|bye not found");
}

}  // namespace
}  // namespace qm::shell
