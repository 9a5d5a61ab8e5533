// The bridge over real loopback sockets: start, stop, info and sessions; the caller checks; hello,
// forwarded requests and their outcomes; long polls and emitted events; chunked uploads end to end.
#include <gtest/gtest.h>

#include <future>

#include "plugins/bridge.h"
#include "plugins/page.h"
#include "support/http_framing.h"

namespace qm::plugins::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The spaces around the name are deliberate: the session list must show it trimmed, as "Sculptor".
const std::string kHello = R"({"type":"hello","plugin":{"name":" Sculptor ","id":"sculptor"},"document":{"title":"Scene 1"}})";

// The page's usual answer: {"echo": <the forwarded body>}.
std::optional<std::string> echo(const json& request) {
  return json{{"echo", request["body"].get<std::string>()}}.dump();
}

// The shape of the bridge's error replies. It is compared as parsed JSON, so the order of the keys
// does not matter.
json envelope(const std::string& code, const std::string& message) {
  return json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

// Fixture for the tests below. go() or go_with() must run before the first request, because they
// store the port and token that the helpers use. hello() then opens a session, and its id is
// passed to call() and poll(), which send it as a header.
class Bridge : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    page_->set_answer(echo);
  }

  // Port and token are null while the bridge is stopped, so they are read only from the result of
  // a start.
  void go() {
    info_ = start();
    port_ = *info_.port;
    token_ = *info_.token;
  }
  // For tests that need short timeouts. The timings go in when the state is made, so this takes
  // the place of go(), and the echo answer is set again for the new state.
  void go_with(PluginTimings timings) {
    make_state(timings);
    page_->set_answer(echo);
    go();
  }

  // Sends just the headers given, so a test can leave out or spoil the credentials; call() adds
  // the token and the session.
  Reply post(const std::string& body, HeaderList headers) { return request(port_, Verb::post, headers, body, "/v1/rpc"); }
  Reply call(const std::string& session, const std::string& body) { return post(body, auth({{"x-quillmoor-session", session}})); }
  // The default wait=0 answers at once, so a poll with nothing queued does not hold up a test.
  Reply poll(const std::string& session, const std::string& query = "wait=0") {
    return request(port_, Verb::get, auth({{"x-quillmoor-session", session}}), {}, "/v1/events?" + query);
  }
  // Without a session header in the reply this returns an empty string, which the bridge would
  // then treat as no session at all.
  std::string hello(const std::string& body = kHello) {
    auto reply = post(body, auth());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.header("x-quillmoor-session").value_or("");
  }
  std::vector<PluginSessionInfo> sessions() { return plugin_bridge_sessions(*state_).value(); }

  PluginBridgeInfo info_;
  uint16_t port_ = 0;
};

// Parsing without exceptions turns a body that is not JSON into a discarded value. That equals no
// envelope, so the check fails and prints the body instead of throwing.
void expect_envelope(const Reply& reply, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(json::parse(reply.body, nullptr, false), envelope(code, message)) << reply.body;
}

TEST_F(Bridge, InfoWhileStoppedAndAfterStart) {
  // Compared as text, so the order of the fields and the explicit nulls are part of what is
  // checked.
  EXPECT_EQ(rec::write(plugin_bridge_info(*state_).value()), R"({"port":null,"token":null,"pairing":null,"available":true})");
  EXPECT_TRUE(sessions().empty());
  go();
  ASSERT_EQ(info_.token->size(), 32u);
  EXPECT_EQ(info_.token->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The pairing code joins a fixed prefix, the port and the token: port 51234 gives "QMS1-51234-"
  // and then the 32 hex digits.
  EXPECT_EQ(info_.pairing, "QMS1-" + std::to_string(port_) + "-" + token_);
  EXPECT_TRUE(info_.available);
  EXPECT_EQ(plugin_bridge_info(*state_).value(), info_);
  ASSERT_TRUE(page_->wait_count("plugins://sessions", 1));
  EXPECT_EQ(page_->payloads("plugins://sessions")[0], json::array());
  // A second start reports the running bridge.
  EXPECT_EQ(plugin_bridge_start(*state_).value(), info_);
}

TEST_F(Bridge, StopClearsEverythingAndANewStartGetsANewToken) {
  go();
  auto session = hello();
  // Switched on before the stop so that the end of the test can see whether the setting outlives
  // it.
  ASSERT_TRUE(plugin_bridge_configure(*state_, true));
  const size_t before = page_->count("plugins://sessions");
  ASSERT_TRUE(plugin_bridge_stop(*state_));
  EXPECT_EQ(rec::write(plugin_bridge_info(*state_).value()), R"({"port":null,"token":null,"pairing":null,"available":true})");
  EXPECT_TRUE(sessions().empty());
  // A stop sends one list, and it has gone out by the time the call returns, so the count is read
  // without waiting.
  ASSERT_EQ(page_->count("plugins://sessions"), before + 1);
  EXPECT_EQ(page_->payloads("plugins://sessions").back(), json::array());
  // Stopping again is harmless.
  EXPECT_TRUE(plugin_bridge_stop(*state_));

  const std::string old_token = token_;
  go();
  EXPECT_NE(token_, old_token);
  // The old token fails with 401, while the old session sent with the new token gets as far as the
  // session lookup and fails there with 404.
  EXPECT_EQ(post(kHello, {{"Authorization", "Bearer " + old_token}}).status, 401);
  expect_envelope(call(session, R"({"type":"ping"})"), 404, "no_session", "unknown session; say hello again");
  // The switch for chunked uploads survives the restart.
  auto fresh = hello();
  // Aborting an upload that does not exist still answers ok. With the switch off, this request
  // would have been refused as unsupported.
  EXPECT_EQ(call(fresh, R"({"type":"asset.put.abort","uploadId":"x"})").body, R"({"ok":true})");
}

TEST_F(Bridge, CallersWithoutTheRightCredentialsAreRefused) {
  go();
  auto session = hello();
  struct Case {
    HeaderList headers;
    int status;
  };
  const std::string bearer = "Bearer " + token_;
  // The word "Bearer" must match in case and the token in full: one character more or less is
  // refused, while extra spaces around it are not. With a good token, a foreign Origin gives 403,
  // including "null" and a host that merely begins with 127.0.0.1. A local Origin does not replace
  // the token, so that case stays 401.
  const std::vector<Case> cases = {
      {{}, 401},
      {{{"Authorization", "Bearer " + std::string(32, '0')}}, 401},
      {{{"Authorization", "bearer " + token_}}, 401},
      {{{"Authorization", token_}}, 401},
      {{{"Authorization", bearer + "0"}}, 401},
      {{{"Authorization", bearer.substr(0, bearer.size() - 1)}}, 401},
      {{{"Authorization", bearer}, {"Origin", "https://evil.example"}}, 403},
      {{{"Authorization", bearer}, {"Origin", "http://127.0.0.1.evil.example"}}, 403},
      {{{"Authorization", bearer}, {"Origin", "null"}}, 403},
      {{{"Origin", "http://localhost:3000"}}, 401},
      {{{"Authorization", "Bearer  " + token_ + "  "}}, 200},
      {{{"Authorization", bearer}, {"Origin", "http://localhost:3000"}}, 200},
      {{{"Authorization", bearer}, {"Origin", std::string(kPageScheme) + "://localhost"}}, 200},
  };
  for (const auto& c : cases) {
    HeaderList headers = c.headers;
    // The session is valid in each case, so a refusal can only come from the token or the Origin.
    headers.push_back({"x-quillmoor-session", session});
    auto rpc = post(R"({"type":"ping"})", headers);
    auto events = request(port_, Verb::get, headers, {}, "/v1/events?wait=0");
    // Both endpoints must give the same verdict, so neither can be reached with weaker credentials
    // than the other.
    for (const Reply* reply : {&rpc, &events}) {
      if (c.status == 401) {
        expect_envelope(*reply, 401, "unauthorized", "pair with the code shown in Quillmoor");
      } else if (c.status == 403) {
        expect_envelope(*reply, 403, "unauthorized", "web pages cannot use the plugin bridge");
      } else {
        EXPECT_EQ(reply->status, 200) << reply->body;
      }
    }
  }
  // A refused caller's request never reaches the page.
  for (const auto& r : page_->payloads("plugins://request")) {
    EXPECT_EQ(r["session"], session);
  }
}

TEST_F(Bridge, HelloOpensASessionAndTheRequestReachesThePage) {
  go();
  // A session header sent along with a hello is not looked up, or "ignored" would give 404. The
  // hello still gets a new id.
  auto reply = post(kHello, auth({{"x-quillmoor-session", "ignored"}}));
  ASSERT_EQ(reply.status, 200);
  auto session = reply.header("x-quillmoor-session").value_or("");
  ASSERT_EQ(session.size(), 32u);
  EXPECT_EQ(json::parse(reply.body), (json{{"echo", kHello}}));
  auto requests = page_->payloads("plugins://request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(requests[0]["body"], kHello);
  EXPECT_EQ(requests[0]["session"], session);
  // Every forwarded request has an id of its own.
  call(session, "{}");
  requests = page_->payloads("plugins://request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["id"], requests[1]["id"]);
  EXPECT_EQ(requests[1]["id"].get<std::string>().size(), 36u);

  auto list = sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, session);
  EXPECT_EQ(list[0].plugin, "Sculptor");
  EXPECT_EQ(list[0].document, "Scene 1");
  EXPECT_TRUE(list[0].live);
  // The hello is not counted as a call; the "{}" sent after it is the one.
  EXPECT_EQ(list[0].calls, 1u);

  // A bare hello has neither; a second hello is a second session, listed first.
  auto bare = hello(R"({"type":"hello"})");
  list = sessions();
  ASSERT_EQ(list.size(), 2u);
  // The newest session comes first, so the bare one is at index 0 and its missing name and title
  // are null rather than empty strings.
  EXPECT_EQ(list[0].id, bare);
  EXPECT_FALSE(list[0].plugin);
  EXPECT_FALSE(list[0].document);
}

TEST_F(Bridge, RequestsNeedAKnownSession) {
  go();
  // No session gives 400 and an unknown one gives 404, so a plugin can tell that its session has
  // been dropped. Text that is not JSON cannot be a hello, so it needs a session as well.
  expect_envelope(post(R"({"type":"ping"})", auth()), 400, "no_session", "say hello first");
  expect_envelope(post("not json", auth()), 400, "no_session", "say hello first");
  expect_envelope(call("0123", R"({"type":"ping"})"), 404, "no_session", "unknown session; say hello again");
  expect_envelope(poll("0123"), 404, "no_session", "unknown session; say hello again");
  // An empty header counts as none.
  expect_envelope(poll(""), 400, "no_session", "say hello first");
  expect_envelope(request(port_, Verb::get, auth(), {}, "/v1/events?wait=0"), 400, "no_session", "say hello first");
  EXPECT_EQ(page_->count("plugins://request"), 0u);

  auto session = hello();
  // Counted after the hello, so the difference of 2 at the end comes from the two calls alone.
  const size_t lists = page_->count("plugins://sessions");
  // A body that is not JSON is forwarded unchanged.
  auto reply = call(session, "plain words");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body), (json{{"echo", "plain words"}}));
  // Replies to ordinary calls do not repeat the session id; the plugin has to keep the one its
  // hello returned.
  EXPECT_FALSE(reply.header("x-quillmoor-session"));
  EXPECT_EQ(call(session, R"({"type":"ping"})").status, 200);
  EXPECT_EQ(sessions()[0].calls, 2u);
  // The list goes out after each answered request.
  EXPECT_EQ(page_->count("plugins://sessions"), lists + 2);
}

// The bridge keeps at most kMaxPluginSessions sessions: a new hello beyond them drops the session
// heard from longest ago, so a busy plugin keeps its session however many others come and go.
TEST_F(Bridge, SessionsAreCappedWithTheLongestUnheardDropped) {
  go();
  std::vector<std::string> ids;
  // Opened in order, so ids[0] is the longest unheard until it speaks again below.
  for (size_t i = 0; i < kMaxPluginSessions; ++i) ids.push_back(hello());
  ASSERT_EQ(sessions().size(), kMaxPluginSessions);
  // The first session speaks again: now the second one is the longest unheard.
  ASSERT_EQ(call(ids[0], R"({"type":"ping"})").status, 200);
  // Three hellos over the limit push out three sessions: ids[1], ids[2] and ids[3]. ids[0] has
  // just spoken and ids[4] is next in line, so both must still answer.
  for (int i = 0; i < 3; ++i) ids.push_back(hello());
  EXPECT_EQ(sessions().size(), kMaxPluginSessions);
  EXPECT_EQ(call(ids[0], R"({"type":"ping"})").status, 200);
  for (size_t i = 1; i <= 3; ++i) {
    expect_envelope(call(ids[i], R"({"type":"ping"})"), 404, "no_session", "unknown session; say hello again");
  }
  EXPECT_EQ(call(ids[4], R"({"type":"ping"})").status, 200);
  EXPECT_EQ(call(ids.back(), R"({"type":"ping"})").status, 200);
}

TEST_F(Bridge, BodyMustBeUtf8) {
  go();
  auto session = hello();
  // The bytes FF and FE never occur in UTF-8, and C0 80 is an overlong form of the zero character.
  // The second request has no session either, yet it is told about its encoding, so that check
  // comes before the session check.
  expect_envelope(call(session, "\xff\xfe"), 400, "bad_request", "body is not UTF-8");
  expect_envelope(post("\xc0\x80", auth()), 400, "bad_request", "body is not UTF-8");
}

TEST_F(Bridge, ThePagesAnswerAnyTextEvenEmpty) {
  go();
  auto session = hello();
  // The answer is passed on as it is, without checking that it is JSON: empty text still gives 200
  // with the JSON content type.
  page_->set_answer([](const json&) { return std::string(); });
  auto reply = call(session, R"({"type":"ping"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("content-type"), "application/json");
}

TEST_F(Bridge, AnAnswerTooLargeBecomesAnErrorEnvelope) {
  go();
  auto session = hello();
  // One byte over the limit. The status stays 200 and the failure is told in the envelope alone,
  // so a plugin has to look at "ok" and not just at the status.
  page_->set_answer([](const json&) { return std::string(kBodyLimit + 1, 'x'); });
  auto reply = call(session, R"({"type":"asset.get"})");
  expect_envelope(reply, 200, "too_large", "the reply is too large; ask for the file in ranges");
}

TEST_F(Bridge, ThePageCannotBeTold) {
  go();
  auto session = hello();
  // From here the page cannot be given any event, so a request fails at once instead of waiting
  // for an answer that cannot come.
  page_->fail_emissions(true);
  expect_envelope(call(session, R"({"type":"ping"})"), 503, "internal", "Quillmoor is not ready");
  auto reply = post(kHello, auth());
  expect_envelope(reply, 503, "internal", "Quillmoor is not ready");
  // A hello that never reached the page hands out no session id.
  EXPECT_FALSE(reply.header("x-quillmoor-session"));
  page_->fail_emissions(false);
  // A request is entered as pending while it waits for the page. A failed emission must take its
  // entry out again, or the map would grow with each failure.
  EXPECT_TRUE(state_->pending.lock().value()->empty());
}

TEST_F(Bridge, ThePageDoesNotAnswerInTime) {
  PluginTimings timings;
  // Short enough to keep the test quick, yet it must leave the page time to answer the hello
  // below.
  timings.reply_timeout = 200ms;
  go_with(timings);
  // Returning nothing means that the page stays silent. The hello is still answered, because the
  // test needs a session first.
  page_->set_answer([](const json& r) -> std::optional<std::string> {
    if (r["body"].get<std::string>().find("hello") != std::string::npos) return std::string("{}");
    return std::nullopt;
  });
  auto session = hello();
  expect_envelope(call(session, R"({"type":"ping"})"), 504, "internal", "Quillmoor did not answer in time");
  page_->set_answer([](const json&) { return std::nullopt; });
  auto reply = post(kHello, auth());
  expect_envelope(reply, 504, "internal", "Quillmoor did not answer in time");
  // Unlike a hello that could not be sent to the page, one that times out still returns its
  // session id, since the page has been told of it.
  EXPECT_EQ(reply.header("x-quillmoor-session").value_or("").size(), 32u);
  // Requests that timed out must not stay behind as pending.
  EXPECT_TRUE(state_->pending.lock().value()->empty());
}

TEST_F(Bridge, StopWhileARequestWaits) {
  go();
  auto session = hello();
  page_->set_answer([](const json&) { return std::nullopt; });
  const size_t seen = page_->count("plugins://request");
  auto waiting = std::async(std::launch::async, [&] { return call(session, R"({"type":"ping"})"); });
  // The stop may come only once the request is waiting for the page. Without this wait it could
  // come first, and the call would find no bridge to answer it.
  ASSERT_TRUE(page_->wait_count("plugins://request", seen + 1));
  ASSERT_TRUE(plugin_bridge_stop(*state_));
  // A stop answers the waiting request itself, so the plugin need not sit out the reply timeout.
  expect_envelope(waiting.get(), 503, "internal", "Quillmoor reloaded");
}

TEST_F(Bridge, PollsAnswerAtOnceWhenAskedOrWhenEventsWait) {
  go();
  auto session = hello();
  auto empty = poll(session);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("content-type"), "application/json");
  EXPECT_EQ(empty.body, R"({"ok":true,"events":[]})");

  // More than a session's queue holds: it keeps 256 events, so the oldest 300 - 256 = 44 are
  // dropped.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(plugin_bridge_emit(*state_, session, std::to_string(i)));
  // The long wait does not matter here, because queued events are returned at once.
  auto full = poll(session, "wait=30000");
  auto events = json::parse(full.body)["events"];
  ASSERT_EQ(events.size(), 256u);
  // Events 0 to 43 are gone, so the first one is 44 and the last one 44 + 255 = 299.
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(events[i], 44 + i);
  // Taken once.
  EXPECT_EQ(poll(session).body, R"({"ok":true,"events":[]})");
  // Unknown sessions are no error; polls refresh nothing then.
  EXPECT_TRUE(plugin_bridge_emit(*state_, std::string("nobody"), "1"));
  // Calls are not raised by polls.
  EXPECT_EQ(sessions()[0].calls, 0u);
}

TEST_F(Bridge, EmitToEverySession) {
  go();
  auto a = hello();
  auto b = hello();
  // Without a session id the event goes to each open session. The text is put into the reply as
  // JSON, so "2" below arrives as a number, after the event that was queued before it.
  ASSERT_TRUE(plugin_bridge_emit(*state_, std::nullopt, R"({"kind":"saved"})"));
  ASSERT_TRUE(plugin_bridge_emit(*state_, b, "2"));
  EXPECT_EQ(poll(a).body, R"({"ok":true,"events":[{"kind":"saved"}]})");
  EXPECT_EQ(poll(b).body, R"({"ok":true,"events":[{"kind":"saved"},2]})");
}

TEST_F(Bridge, AWaitingPollIsWokenByAnEmitAndByAStop) {
  go();
  auto session = hello();
  // Taken before the poll starts, so that the list sent by the poll itself can be recognised.
  size_t lists = page_->count("plugins://sessions");
  auto waiting = std::async(std::launch::async, [&] { return poll(session, "wait=30000"); });
  // The poll announces the list when it is about to wait.
  ASSERT_TRUE(page_->wait_count("plugins://sessions", lists + 1));
  // Were this sent before the poll waits, the event would simply be queued and the test would not
  // show that an emit wakes a poll.
  ASSERT_TRUE(plugin_bridge_emit(*state_, session, "\"ping\""));
  EXPECT_EQ(waiting.get().body, R"({"ok":true,"events":["ping"]})");

  lists = page_->count("plugins://sessions");
  waiting = std::async(std::launch::async, [&] { return poll(session, "wait=30000"); });
  ASSERT_TRUE(page_->wait_count("plugins://sessions", lists + 1));
  ASSERT_TRUE(plugin_bridge_stop(*state_));
  // The woken poll looks for its session again and finds it gone, so it gets 404, where a request
  // waiting for the page gets 503.
  expect_envelope(waiting.get(), 404, "no_session", "unknown session; say hello again");
}

TEST_F(Bridge, AShortWaitRunsOutWithNoEvents) {
  go();
  auto session = hello();
  // A wait that runs out is not an error: the reply is the same as for wait=0 with nothing queued.
  auto reply = poll(session, "wait=50");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true,"events":[]})");
}

TEST_F(Bridge, RouterRefusals) {
  go();
  // An unknown path gives 404, and a known path with the wrong method gives 405. The token is sent
  // so that these are not mistaken for refused credentials.
  EXPECT_EQ(request(port_, Verb::post, auth(), "{}", "/").status, 404);
  EXPECT_EQ(request(port_, Verb::post, auth(), "{}", "/v1/rpc/x").status, 404);
  auto wrong = request(port_, Verb::get, auth(), {}, "/v1/rpc");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(request(port_, Verb::post, auth(), "{}", "/v1/events").status, 405);
  EXPECT_EQ(request(port_, Verb::put, auth(), "{}", "/v1/rpc").status, 405);
  // A body over 72 MiB is refused before anything is read.
  auto raw = mcp::test::raw_exchange(port_, "POST /v1/rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 75497473\r\n\r\n");
  // 72 MiB is 75497472 bytes and the header announces one more. The request carries no token
  // either, so 413 rather than 401 shows that the size is judged first.
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 413");
  // A chunked body that grows past it too: a small chunk, then one that would pass the limit.
  raw = mcp::test::raw_exchange(port_, "POST /v1/rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                                           "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n47ffffe\r\nab");
  // Hex 47ffffe is 75497470; with the 3 bytes already read that makes 75497473, one over the
  // limit. Just two bytes of the second chunk are sent, so the refusal rests on its announced
  // size.
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 413");
  // The bridge still serves.
  EXPECT_EQ(post(kHello, auth()).status, 200);
}

// How a body is framed is judged before anything of it is read: only "chunked" alone (or no
// Transfer-Encoding) is taken; a coding the bridge cannot undo, or a body whose end cannot be known,
// is refused and never reaches the page (request smuggling shapes included).
TEST_F(Bridge, TransferCodingsOtherThanChunkedAreRefused) {
  go();
  const std::vector<qm::test::FramingCase> cases = qm::test::transfer_coding_cases(kHello);
  for (const auto& c : cases) {
    const size_t before = page_->count("plugins://request");
    // "Connection: close" ends the exchange after one reply. The case's headers bring their own
    // line ends; the one added after them makes the blank line before the body.
    const std::string bytes = "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                              "\r\nConnection: close\r\n" + c.headers + "\r\n" + c.body;
    const std::string got = mcp::test::raw_exchange(port_, bytes, 60s);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << c.what << "\n" << got;
    // An accepted case is a hello and does reach the page, so the count is compared for refused
    // ones only.
    if (c.status != "200") {
      EXPECT_EQ(page_->count("plugins://request"), before) << c.what;
    }
  }
  // The bridge still serves.
  EXPECT_EQ(post(kHello, auth()).status, 200);
}

TEST_F(Bridge, KeepAliveConnectionServesSeveralRequests) {
  go();
  auto socket = mcp::test::connect(port_);
  // One buffer serves all three requests, because a read may take in bytes beyond the current
  // reply and the next read has to find them.
  boost::beast::flat_buffer buffer;
  auto first = mcp::test::request_on(socket, buffer, Verb::post, auth(), kHello, "/v1/rpc");
  ASSERT_EQ(first.status, 200);
  auto session = *first.header("x-quillmoor-session");
  auto second = mcp::test::request_on(socket, buffer, Verb::post, auth({{"x-quillmoor-session", session}}), "{}", "/v1/rpc");
  EXPECT_EQ(second.status, 200);
  auto third = mcp::test::request_on(socket, buffer, Verb::get, auth({{"x-quillmoor-session", session}}), {}, "/v1/events?wait=0");
  EXPECT_EQ(third.status, 200);
}

TEST_F(Bridge, IdleSessionsAreSweptAndTheListKeepsGoingOut) {
  PluginTimings timings;
  // The session makes no call or poll after its hello, so it passes the idle limit after 300 ms
  // and one of the next sweeps, 20 ms apart, removes it.
  timings.sweep_interval = 20ms;
  timings.idle_limit = 300ms;
  go_with(timings);
  auto session = hello();
  ASSERT_FALSE(session.empty());
  // Ticks go on after the removal, each with the list.
  ASSERT_TRUE(page_->wait_sessions([](const json& list) { return list.empty(); }));
  // Counted once the list is empty, so the two further lists must come from later sweeps that had
  // nothing to remove.
  const size_t lists = page_->count("plugins://sessions");
  ASSERT_TRUE(page_->wait_count("plugins://sessions", lists + 2));
  expect_envelope(call(session, "{}"), 404, "no_session", "unknown session; say hello again");
}

// ---- chunked uploads through the bridge ----

std::string base64_of(size_t n, char c) {
  // A file of n bytes all equal to c, written as base64 by hand for the patterns used here.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  auto b = static_cast<unsigned char>(c);
  // Three equal bytes make 24 bits, which are cut into four groups of 6. For 'a' (hex 61) these
  // are 24, 22, 5 and 33, giving "YWFh".
  unsigned v = (b << 16) | (b << 8) | b;
  std::string group{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  // One group for each full three bytes: 3072 bytes give 1024 groups, or 4096 characters.
  for (size_t i = 0; i + 3 <= n; i += 3) out += group;
  if (n % 3 == 1) out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  if (n % 3 == 2) out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  return out;
}

TEST_F(Bridge, ChunkOperationsAreRefusedUntilSwitchedOn) {
  go();
  auto session = hello();
  const std::string begin = R"({"type":"asset.put.begin","hash":"h","size":10})";
  expect_envelope(call(session, begin), 400, "unsupported",
                  "chunked uploads are not enabled in this Quillmoor; send the file in one asset.put");
  // The refused operation still counts as a call.
  EXPECT_EQ(sessions()[0].calls, 1u);
  ASSERT_TRUE(plugin_bridge_configure(*state_, true));
  auto reply = call(session, begin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // No chunk size was given, and the 10 bytes fit into a single chunk.
  EXPECT_EQ(json::parse(reply.body)["chunks"], 1);
  ASSERT_TRUE(plugin_bridge_configure(*state_, false));
  // The switch works at once in both directions, for sessions that are already open too.
  EXPECT_EQ(call(session, begin).status, 400);
  // Chunk operations still need a session.
  expect_envelope(post(begin, auth()), 400, "no_session", "say hello first");
}

TEST_F(Bridge, AChunkedUploadReachesThePageAsOneAssetPut) {
  go();
  ASSERT_TRUE(plugin_bridge_configure(*state_, true));
  auto session = hello();
  const size_t lists = page_->count("plugins://sessions");
  const size_t asked = page_->count("plugins://request");
  // 6154 bytes in chunks of 3072: chunks 0 and 1 are full and chunk 2 holds the last 10 bytes.
  // 3072 is a multiple of 3, so a full chunk's base64 has no padding and can be joined to the
  // next.
  const size_t size = 3072 * 2 + 10;
  auto begun = call(session, json{{"type", "asset.put.begin"}, {"hash", "sha"}, {"size", size}, {"chunkSize", 3072},
                                  {"name", "cube.glb"}, {"tags", {"a"}}}.dump());
  ASSERT_EQ(begun.status, 200) << begun.body;
  EXPECT_EQ(begun.header("content-type"), "application/json");
  auto id = json::parse(begun.body)["uploadId"].get<std::string>();
  ASSERT_EQ(id.size(), 32u);
  auto chunk = [&](int index, const std::string& data) {
    return call(session, json{{"type", "asset.put.chunk"}, {"uploadId", id}, {"index", index}, {"data", data}}.dump());
  };
  // Out of order, one duplicate, and a set of bad chunks that change nothing.
  EXPECT_EQ(chunk(2, base64_of(10, 'c')).status, 200);
  EXPECT_EQ(chunk(0, base64_of(3072, 'a')).status, 200);
  // Sending chunk 0 again is accepted but not counted twice: chunks 0 and 2 make 2.
  EXPECT_EQ(json::parse(chunk(0, base64_of(3072, 'a')).body)["received"], 2);
  expect_envelope(chunk(3, base64_of(10, 'c')), 400, "bad_request", "chunk 3 is past the end: this upload has 3 chunks");
  expect_envelope(chunk(1, base64_of(3071, 'b')), 400, "bad_request", "chunk 1 must be the base64 of 3072 bytes");
  // Dropping the first character and adding "*" keeps the length at 4096, so just the bad
  // character can be the cause. The message is the same as for a wrong length.
  expect_envelope(chunk(1, base64_of(3072, 'b').substr(1) + "*"), 400, "bad_request", "chunk 1 must be the base64 of 3072 bytes");
  // An end that comes too early names the missing chunks and leaves the upload open, so it can be
  // completed below.
  expect_envelope(call(session, R"({"type":"asset.put.end","uploadId":")" + id + "\"}"), 400, "bad_request",
                  "1 chunk(s) still missing: [1]");
  auto status = json::parse(call(session, R"({"type":"asset.put.status","uploadId":")" + id + "\"}").body);
  // The chunks are listed by index, not in the order they arrived, which was 2, 0.
  EXPECT_EQ(status["have"], json::array({0, 2}));
  EXPECT_EQ(chunk(1, base64_of(3072, 'b')).status, 200);
  // None of the chunk operations went to the page or sent the list.
  EXPECT_EQ(page_->count("plugins://request"), asked);
  EXPECT_EQ(page_->count("plugins://sessions"), lists);

  auto ended = call(session, R"({"type":"asset.put.end","uploadId":")" + id + "\"}");
  ASSERT_EQ(ended.status, 200) << ended.body.substr(0, 200);
  auto requests = page_->payloads("plugins://request");
  ASSERT_EQ(requests.size(), asked + 1);
  auto forwarded = json::parse(requests.back()["body"].get<std::string>());
  // The data is joined by index although chunk 1 came last. The type comes from the .glb name, as
  // the begin gave none, and the size and chunk size are not passed on.
  EXPECT_EQ(forwarded, (json{{"v", 1}, {"type", "asset.put"}, {"hash", "sha"}, {"name", "cube.glb"}, {"mime", "model/gltf-binary"},
                             {"data", base64_of(3072, 'a') + base64_of(3072, 'b') + base64_of(10, 'c')}, {"tags", {"a"}}}));
  EXPECT_EQ(requests.back()["session"], session);
  // The page's answer is the plugin's.
  EXPECT_EQ(json::parse(ended.body)["echo"], requests.back()["body"]);
  // One begin, three good chunks, three bad ones, the early end, the status, chunk 1 and the final
  // end make 11. Refused operations count, and the forwarded put adds nothing of its own.
  EXPECT_EQ(sessions()[0].calls, 11u);
  // A successful end removes the upload, so its id cannot be used again.
  expect_envelope(call(session, R"({"type":"asset.put.status","uploadId":")" + id + "\"}"), 404, "bad_request",
                  "unknown upload; begin again");
}

TEST_F(Bridge, UploadLimitsAndCleanUp) {
  PluginTimings timings;
  timings.sweep_interval = 20ms;
  // Long enough for the begins below to run into the limit before the sweeper clears them, and
  // short enough for the polling loop to outlast it.
  timings.idle_limit = 1000ms;
  go_with(timings);
  ASSERT_TRUE(plugin_bridge_configure(*state_, true));
  auto session = hello();
  const std::string begin = R"({"type":"asset.put.begin","hash":"h","size":10})";
  // One byte over 50 MiB. The refused begin takes up no place: two more still succeed after it.
  expect_envelope(call(session, R"({"type":"asset.put.begin","hash":"h","size":52428801})"), 413, "too_large",
                  "a file may be at most 52428800 bytes");
  ASSERT_EQ(call(session, begin).status, 200);
  ASSERT_EQ(call(session, begin).status, 200);
  expect_envelope(call(session, begin), 413, "too_large", "at most 2 uploads at once; end or abort one");
  // Abandoned uploads of a session that stays (it keeps polling) are cleaned up by the sweeper.
  auto open_uploads = [&]() -> std::optional<size_t> {
    // The lock is released when the lambda returns, so the sweeper and the polls can take it
    // between looks. A missing session gives no value, which ends the loop; the check after it
    // then fails.
    auto all = state_->sessions.lock();
    if (!all) return std::nullopt;
    auto it = (*all)->find(session);
    if (it == (*all)->end()) return std::nullopt;
    return it->second.uploads.size();
  };
  // Each poll counts as hearing from the session and keeps it alive, but does not refresh its
  // uploads. The 200 rounds are an upper bound in case the uploads never go.
  for (int i = 0; i < 200 && open_uploads().value_or(0) > 0; ++i) poll(session, "wait=100");
  // Held to the end of the test, so the sweeper cannot remove the session between the two checks.
  auto sessions_now = state_->sessions.lock();
  ASSERT_TRUE(sessions_now);
  ASSERT_TRUE((*sessions_now)->contains(session));
  EXPECT_TRUE((*sessions_now)->at(session).uploads.empty());
}

TEST_F(Bridge, AStopDropsOpenUploads) {
  go();
  ASSERT_TRUE(plugin_bridge_configure(*state_, true));
  auto session = hello();
  auto begun = call(session, R"({"type":"asset.put.begin","hash":"h","size":10})");
  auto id = json::parse(begun.body)["uploadId"].get<std::string>();
  ASSERT_TRUE(plugin_bridge_stop(*state_));
  go();
  auto fresh = hello();
  // The switch is still on after the restart, so this gets as far as looking for the upload and
  // fails there, rather than as unsupported.
  expect_envelope(call(fresh, R"({"type":"asset.put.status","uploadId":")" + id + "\"}"), 404, "bad_request",
                  "unknown upload; begin again");
}

}  // namespace
}  // namespace qm::plugins::test
