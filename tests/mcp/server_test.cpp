// The MCP server over real loopback sockets: lifecycle and connection file, the caller checks,
// sessions, forwarding with its three outcomes, event streams, the sweeper and the router's limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <set>

#include "core/atomic_file.h"
#include "mcp/fixture.h"
#include "mcp/server.h"
#include "mcp/sessions.h"
#include "support/http_framing.h"

namespace qm::mcp::test {
namespace {

using namespace std::chrono_literals;
using Verb = http::verb;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"  probe client ","version":" 0.9 "}}})";
// Carries an id, so echo_answer returns a result and the post ends in 200; without one the answer
// would be empty and the status 202.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The page's usual answer: a JSON-RPC result naming the method it saw.
std::optional<std::string> echo_answer(const FakePage::Request& request) {
  // Two layers of JSON: the event is an object whose "body" member is the client's text, itself
  // parsed below.
  auto event = request.json();
  auto body = nlohmann::json::parse(event["body"].get<std::string>(), nullptr, false);
  // Parsing without exceptions marks bad text as discarded. That, a batch array or a message
  // without an id gets an empty answer, which the server turns into 202.
  if (body.is_discarded() || !body.is_object() || !body.contains("id")) return std::string();
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", {{"method", body.value("method", "")}}}}.dump();
}

bool is_uuid(const std::string& s) {
  // A lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  // The pattern is static because building a regex is costly.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

class Mcp : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A default only: tests that need another answer replace it, and start_with sets it again for
    // its new state.
    page_->set_answer(echo_answer);
  }

  // Opens a session with an initialize post and waits until the page has been told of it; returns
  // its id.
  std::string open_session(const McpServerInfo& info) {
    auto reply = request(*info.port, Verb::post, auth(info), kInitialize);
    EXPECT_EQ(reply.status, 200);
    // A missing header gives an empty id instead of reading an empty optional, so the test fails
    // by its checks and does not crash.
    std::string id = reply.header("mcp-session-id").value_or("");
    // Waiting here lets a caller clear the recorded events straight afterwards. Otherwise this
    // session's list could arrive after the clear and be counted as the work of a later request.
    EXPECT_TRUE(wait_for_list([&](const nlohmann::json& list) { return listed(list, id) != nullptr; }));
    return id;
  }

  // Null when the id is not listed. The pointer leads into the given list and is good only as long
  // as that list lives.
  static const nlohmann::json* listed(const nlohmann::json& list, const std::string& id) {
    for (const auto& s : list)
      if (s["id"] == id) return &s;
    return nullptr;
  }

  // Waits for a session list the page received that satisfies `want`.
  bool wait_for_list(const std::function<bool(const nlohmann::json&)>& want) {
    // Looks at everything recorded since the last clear, so an older list can satisfy it too;
    // clear first when only a new one should count.
    return page_->wait_for([&](const auto& events) {
      for (const auto& e : events)
        if (e.name == "mcp://sessions" && want(e.payload())) return true;
      return false;
    });
  }

  // Reads the table itself, which a finished request has already updated, whereas the announced
  // list may still be on its way.
  std::vector<McpSessionInfo> sessions() { return mcp_sessions(*state_).value(); }

  // A fresh state with the page answering, started.
  McpServerInfo start_with(McpTimings timings) {
    // The order matters: timings belong to the new state, and the answer must be in place before
    // the server can take a request.
    make_state(timings);
    page_->set_answer(echo_answer);
    return start();
  }
};

TEST_F(Mcp, InfoAndSessionsWhileStopped) {
  // Being stopped is a normal state and not an error: port and token are null while "available"
  // stays true.
  EXPECT_EQ(rec::write(mcp_server_info(*state_).value()), R"({"port":null,"token":null,"available":true})");
  EXPECT_TRUE(sessions().empty());
}

TEST_F(Mcp, StartWritesOwnerOnlyConnectionFileAndAnnouncesTheEmptyList) {
  auto info = start();
  ASSERT_TRUE(info.port && *info.port > 0);
  ASSERT_TRUE(info.token && is_uuid(*info.token));
  EXPECT_TRUE(info.available);
  // The info call must report the very port and token that the start returned.
  EXPECT_EQ(mcp_server_info(*state_).value(), info);

  auto text = read_file(connection_file());
  ASSERT_TRUE(text) << text.message();
  // Comparing the whole text shows that the file holds these two members and nothing else.
  EXPECT_EQ(*text, R"({"port":)" + std::to_string(*info.port) + R"(,"token":")" + *info.token + R"("})");
  struct stat st{};
  ASSERT_EQ(::stat(connection_file().c_str(), &st), 0);
  // The file holds the token, so group and others get no access; the mask leaves out the file-type
  // bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(page_->wait_count("mcp://sessions", 1));
  EXPECT_EQ(page_->payloads("mcp://sessions")[0], nlohmann::json::array());

  // A second start reports the running server and changes nothing.
  auto again = mcp_server_start(*state_);
  // Starting twice is a success that returns the same port and token, so clients that already hold
  // them go on working.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, info);
}

TEST_F(Mcp, AConnectionFileIsNeverWrittenThroughALinkPlantedAtATemporaryName) {
  const auto dir = connection_file().parent_path();
  std::filesystem::create_directories(dir);
  const auto victim = dir / "victim.txt";
  ASSERT_TRUE(write_file_atomic(victim, "precious"));
  // Both names are links to the victim. A write that opened either one and followed it would
  // replace "precious" with the port and token.
  for (const char* planted : {"mcp.json.tmp", ".mcp.json.tmp"}) std::filesystem::create_symlink(victim, dir / planted);
  auto info = start();
  ASSERT_TRUE(info.port);
  EXPECT_EQ(read_file(victim).value(), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(connection_file()));
  // An untouched victim is not enough, as a start that wrote no file would leave it so too; the
  // real file must be there and complete.
  EXPECT_EQ(read_file(connection_file()).value(),
            R"({"port":)" + std::to_string(*info.port) + R"(,"token":")" + *info.token + R"("})");
}

// A link or a second name planted at "mcp.json" itself is replaced, never written through; a
// configuration folder that is itself a link is not written into at all.
TEST_F(Mcp, AConnectionFileReplacesALinkOrSecondNameAtItsOwnNameAndNeverFollowsALinkedFolder) {
  const auto dir = connection_file().parent_path();
  std::filesystem::create_directories(dir);
  // Kept outside the connection file's folder, because the last part of the test removes that
  // folder whole.
  const auto victim = config_.path() / "victim.txt";
  // After each start the name must be a regular entry that holds this run's port and token, not
  // those of an earlier one.
  auto expect_file_of = [&](const McpServerInfo& info) {
    EXPECT_FALSE(std::filesystem::is_symlink(connection_file()));
    EXPECT_EQ(read_file(connection_file()).value(),
              R"({"port":)" + std::to_string(*info.port) + R"(,"token":")" + *info.token + R"("})");
  };

  // A symbolic link at the final name.
  ASSERT_TRUE(write_file_atomic(victim, "precious"));
  // Starting must replace the link itself. Opening the name for writing would follow it and
  // truncate the victim.
  std::filesystem::create_symlink(victim, connection_file());
  auto info = start();
  EXPECT_EQ(read_file(victim).value(), "precious");
  expect_file_of(info);
  // Stopping removes "mcp.json", which frees the name: create_hard_link throws when its target
  // name exists.
  ASSERT_TRUE(mcp_server_stop(*state_));

  // A hard link at the final name: the other name keeps its bytes.
  std::filesystem::create_hard_link(victim, connection_file());
  info = start();
  // A hard link is not a symbolic link, so only the victim's bytes can tell replacing the name
  // from writing into the shared file.
  EXPECT_EQ(read_file(victim).value(), "precious");
  expect_file_of(info);
  ASSERT_TRUE(mcp_server_stop(*state_));

  // The folder itself a link to another folder: nothing is written there.
  const auto elsewhere = config_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The real folder must go first, since a link cannot be made over an existing name.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory_symlink(elsewhere, dir);
  info = start();
  // The start still succeeds: the server runs and reports its port even though no connection file
  // was written.
  ASSERT_TRUE(info.port);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "mcp.json"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(Mcp, StopRemovesTheFileAndANewStartGetsANewPortAndToken) {
  auto first = start();
  auto session = open_session(first);
  ASSERT_FALSE(session.empty());
  // open_session has already waited for its own list, so what is recorded from here on comes from
  // the stop.
  page_->clear();
  ASSERT_TRUE(mcp_server_stop(*state_));
  EXPECT_FALSE(std::filesystem::exists(connection_file()));
  EXPECT_EQ(rec::write(mcp_server_info(*state_).value()), R"({"port":null,"token":null,"available":true})");
  EXPECT_TRUE(sessions().empty());
  // Counted without waiting: the empty list has been sent by the time the stop returns.
  ASSERT_EQ(page_->payloads("mcp://sessions").size(), 1u);
  EXPECT_EQ(page_->payloads("mcp://sessions")[0], nlohmann::json::array());

  auto second = start();
  // Only the tokens are compared; nothing here depends on the two ports being different.
  EXPECT_NE(second.token, first.token);
  // The old token no longer opens the door, whichever port it is presented at.
  EXPECT_EQ(request(*second.port, Verb::post, auth(first), kPing).status, 401);
  EXPECT_EQ(request(*second.port, Verb::post, auth(second), kPing).status, 200);
  // The old session did not survive.
  EXPECT_EQ(request(*second.port, Verb::post, auth(second, {{"mcp-session-id", session}}), kPing).status, 404);
}

TEST_F(Mcp, StopWhileStoppedStillRemovesTheFileAndSendsTheEmptyList) {
  // Stands for a file left behind with no server running. Removing it keeps clients from reading a
  // port and token that lead nowhere.
  ASSERT_TRUE(write_file_atomic(connection_file(), "{}", {.mode = 0600}));
  ASSERT_TRUE(mcp_server_stop(*state_));
  EXPECT_FALSE(std::filesystem::exists(connection_file()));
  ASSERT_EQ(page_->payloads("mcp://sessions").size(), 1u);
  EXPECT_EQ(page_->payloads("mcp://sessions")[0], nlohmann::json::array());
}

// The listener and every accepted connection are close-on-exec: a program started while the server
// runs never holds the port.
TEST_F(Mcp, TheListenerAndItsConnectionsAreCloseOnExec) {
  auto info = start();
  // Kept open through the scan so that an accepted connection exists to be examined. It was made
  // before the request below, whose answer shows that the server has been accepting.
  auto held = connect(*info.port);
  ASSERT_EQ(request(*info.port, Verb::post, auth(info), kPing).status, 200);  // the server has accepted
  int listeners = 0, accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Entries in /proc/self/fd are named by descriptor number.
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // getsockname fails on files, pipes and the directory being read, which drops whatever is not
    // a socket; the family test then leaves IPv4 only.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.ss_family != AF_INET) continue;
    // Client sockets of this same process have the server's port as their peer, not as their local
    // port, so this keeps only the server's ends.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != *info.port) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
    // SO_ACCEPTCONN is nonzero for a listening socket only, so it decides which of the two
    // counters goes up.
    ++(listening ? listeners : accepted);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << (listening ? "listener " : "connection ") << fd;
  }
  EXPECT_EQ(listeners, 1);
  // At least one and not an exact number, since the connection of the finished request may or may
  // not be closed yet.
  EXPECT_GE(accepted, 1);
}

TEST_F(Mcp, StopClosesTheListener) {
  auto info = start();
  ASSERT_TRUE(mcp_server_stop(*state_));
  bool refused = false;
  // The port may take a moment to close after the stop returns, so this tries up to 100 times with
  // 10 ms between, about a second. A refused connect throws, and that is the outcome wanted.
  for (int i = 0; i < 100 && !refused; ++i) {
    try {
      auto socket = connect(*info.port);
      std::this_thread::sleep_for(10ms);
    } catch (const boost::system::system_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

TEST_F(Mcp, CallerChecks) {
  auto info = start();
  const std::string token = *info.token;
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    int status;
  };
  const std::string bearer = "Bearer " + token;
  // The origin is judged before the bearer, so a bad origin gives 403 with or without a token. Of
  // the wrong tokens, one is the real one cut to 35 characters, and one has the full length but
  // another last character: "b" if it was "a", otherwise "a", so it is sure to differ.
  const std::vector<Case> cases = {
      {std::nullopt, bearer, 200},
      {"http://localhost:5173", bearer, 200},
      {"http://127.0.0.1", bearer, 200},
      {"http://[::1]:8080/x", bearer, 200},
      {"https://quillmoor.localhost", bearer, 200},
      {std::string(kPageScheme) + "://localhost", bearer, 200},
      {"null", bearer, 403},
      {"http://", bearer, 403},
      {"http://localhost.evil.example", bearer, 403},
      {"https://evil.example", bearer, 403},
      {"http://LOCALHOST", bearer, 403},
      {"http://127.0.0.1.nip.io", bearer, 403},
      {"https://evil.example", std::nullopt, 403},  // the origin is judged first
      {std::nullopt, std::nullopt, 401},
      {std::nullopt, "bearer " + token, 401},
      {std::nullopt, "Bearer  " + token, 401},
      {std::nullopt, "Bearer " + token.substr(0, 35), 401},
      {std::nullopt, "Bearer " + token.substr(0, 35) + (token[35] == 'a' ? "b" : "a"), 401},
      {std::nullopt, "Basic " + token, 401},
  };
  for (const auto& c : cases) {
    HeaderList headers;
    if (c.origin) headers.push_back({"Origin", *c.origin});
    if (c.authorization) headers.push_back({"Authorization", *c.authorization});
    auto reply = request(*info.port, Verb::post, headers, kPing);
    EXPECT_EQ(reply.status, c.status) << c.origin.value_or("(no origin)") << " / "
                                      << c.authorization.value_or("(no authorization)");
    // A refusal tells its reason by the status alone, in an empty plain-text answer.
    if (c.status != 200) {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Only the accepted posts reached the page.
  EXPECT_EQ(page_->payloads("mcp://request").size(), 6u);
  // The same checks guard the stream and the end of a session.
  EXPECT_EQ(request(*info.port, Verb::get, {{"Accept", "text/event-stream"}}).status, 401);
  // No token is sent either, yet the status is 403 and not 401: the origin comes first for this
  // method too.
  EXPECT_EQ(request(*info.port, Verb::delete_, {{"Origin", "https://evil.example"}}).status, 403);
}

TEST_F(Mcp, InitializeOpensASessionEvenWhenItNamesAnother) {
  auto info = start();
  page_->clear();
  // An initialize is not looked up by the session it names; an ordinary post with the unknown id
  // "made-up" would get 404.
  auto reply = request(*info.port, Verb::post, auth(info, {{"mcp-session-id", "made-up"}}), kInitialize);
  ASSERT_EQ(reply.status, 200);
  auto id = reply.header("mcp-session-id");
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_uuid(*id));
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(reply.body)["result"]["method"], "initialize");

  auto list = sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, *id);
  // The name is trimmed and the version is not, just as read_initialize_client returns them.
  EXPECT_EQ(list[0].client, "probe client");
  EXPECT_EQ(list[0].version, " 0.9 ");
  EXPECT_EQ(list[0].calls, 0u);
  // A session is live only while an event stream is open on it, and none has been opened.
  EXPECT_FALSE(list[0].live);
  EXPECT_LE(list[0].connected_at, unix_millis());

  // The request names the new session; the page is told of the session by the list that follows.
  auto requests = page_->payloads("mcp://request");
  ASSERT_EQ(requests.size(), 1u);
  // The session exists before the request is forwarded, so the event can already carry its id.
  EXPECT_EQ(requests[0]["session"], *id);
  // The page gets the client's text byte for byte, not a re-serialized form of it.
  EXPECT_EQ(requests[0]["body"], kInitialize);
  EXPECT_TRUE(is_uuid(requests[0]["id"].get<std::string>()));
  ASSERT_TRUE(page_->wait_count("mcp://sessions", 1));
  EXPECT_EQ(page_->payloads("mcp://sessions")[0][0]["id"], *id);
}

TEST_F(Mcp, PostWithoutSessionIsForwardedWithNullSession) {
  auto info = start();
  open_session(info);
  auto before = sessions();
  page_->clear();
  auto reply = request(*info.port, Verb::post, auth(info), kPing);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("mcp-session-id"), std::nullopt);
  auto events = page_->events();
  ASSERT_EQ(events.size(), 1u);  // no session list: no session was touched
  EXPECT_EQ(events[0].payload()["session"], nullptr);
  // Exactly id, body and session: the absent session is written as null and not left out.
  EXPECT_EQ(events[0].payload().size(), 3u);
  // A post that names no session must not be credited to the one that happens to be open.
  EXPECT_EQ(sessions()[0].calls, before[0].calls);
}

TEST_F(Mcp, KnownSessionCountsToolCallsOncePerBodyAndAnnouncesTheCount) {
  auto info = start();
  auto id = open_session(info);
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})";
  // Two calls in one body raise the count by one, since the body is searched once: 1 after the
  // single call, 2 after this batch. Being an array, it also gets an empty answer from
  // echo_answer, hence the 202.
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":3,"method":"tools/call"},{"jsonrpc":"2.0","id":4,"method":"tools/call"}])";
  const std::string other = R"({"jsonrpc":"2.0","id":5,"method":"tools/callx"})";
  page_->clear();
  EXPECT_EQ(request(*info.port, Verb::post, auth(info, {{"mcp-session-id", id}}), call).status, 200);
  EXPECT_EQ(sessions()[0].calls, 1u);
  EXPECT_EQ(request(*info.port, Verb::post, auth(info, {{"mcp-session-id", id}}), batch).status, 202);
  EXPECT_EQ(sessions()[0].calls, 2u);
  EXPECT_EQ(request(*info.port, Verb::post, auth(info, {{"mcp-session-id", id}}), other).status, 200);
  EXPECT_EQ(sessions()[0].calls, 2u);
  auto requests = page_->payloads("mcp://request");
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r["session"], id);
  // A list sent after the first call may still say 1, so this waits for the one that says 2.
  EXPECT_TRUE(wait_for_list([&](const nlohmann::json& list) { return list.size() == 1 && list[0]["calls"] == 2; }));
}

// The list goes out when something the page shows changed, and changes close together go out as
// one list: many requests of many sessions never cost a list each.
TEST_F(Mcp, SessionListsAreCoalescedNeverOnePerRequest) {
  McpTimings t;
  // A window long enough for many quick requests to fall into one list.
  t.sessions_coalesce = 200ms;
  auto info = start_with(t);
  auto id = open_session(info);
  page_->clear();
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})";
  const auto began = std::chrono::steady_clock::now();
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    // Each round sends one request that changes the count and one that does not: 80 requests in
    // all, 40 of them counted.
    ASSERT_EQ(request(*info.port, Verb::post, auth(info, {{"mcp-session-id", id}}), call).status, 200);
    ASSERT_EQ(request(*info.port, Verb::post, auth(info, {{"mcp-session-id", id}}), kPing).status, 200);
  }
  ASSERT_TRUE(wait_for_list([&](const nlohmann::json& list) { return list.size() == 1 && list[0]["calls"] == kCalls; }));
  // Dividing two durations gives a whole number of windows: 1 s elapsed over 200 ms is 5, which
  // allows at most 7 lists below. The 2 extra cover the windows cut off at either end.
  const auto windows = (std::chrono::steady_clock::now() - began) / t.sessions_coalesce;
  const size_t lists = page_->payloads("mcp://sessions").size();
  EXPECT_LE(lists, static_cast<size_t>(windows) + 2);
  // The first bound grows with the time a slow machine takes; this one is fixed, so there must be
  // fewer lists than calls however long the loop ran.
  EXPECT_LT(lists, static_cast<size_t>(kCalls));
  // Requests that change nothing the page shows announce nothing.
  page_->clear();
  // This request does touch its session, but a newer last-seen time alone is not worth a list.
  ASSERT_EQ(request(*info.port, Verb::post, auth(info, {{"mcp-session-id", id}}), kPing).status, 200);
  ASSERT_EQ(request(*info.port, Verb::post, auth(info), kPing).status, 200);
  ASSERT_EQ(request(*info.port, Verb::delete_, auth(info, {{"mcp-session-id", "other"}})).status, 404);
  auto marker = open_session(info);  // a change after them: its list is the first to come
  EXPECT_EQ(page_->payloads("mcp://sessions").size(), 1u);
  (void)marker;
}

TEST_F(Mcp, UnknownSessionIs404AndNeverReachesThePage) {
  auto info = start();
  page_->clear();
  EXPECT_EQ(request(*info.port, Verb::post, auth(info, {{"mcp-session-id", "nope"}}), kPing).status, 404);
  // No event of any kind: the session is looked up before the request is forwarded, and a failed
  // lookup announces nothing.
  EXPECT_TRUE(page_->events().empty());
  // An empty session header counts as none.
  EXPECT_EQ(request(*info.port, Verb::post, auth(info, {{"mcp-session-id", ""}}), kPing).status, 200);
}

TEST_F(Mcp, AnswersBecomeStatuses) {
  auto info = start();
  // Replaces the default answer: empty text for "notify", a fixed JSON object for the rest, to
  // show how the server treats each.
  page_->set_answer([](const FakePage::Request& request) -> std::optional<std::string> {
    auto body = request.json()["body"].get<std::string>();
    if (body == "notify") return std::string();
    return std::string(R"({"ok":true})");
  });
  auto empty = request(*info.port, Verb::post, auth(info), "notify");
  EXPECT_EQ(empty.status, 202);
  EXPECT_EQ(empty.body, "");
  // The server does not insist that a body is JSON. It forwards the text as it is and leaves
  // judging it to the page.
  auto json = request(*info.port, Verb::post, auth(info), "not json at all");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_EQ(json.body, R"({"ok":true})");
}

TEST_F(Mcp, BodyThatIsNotUtf8Is400) {
  auto info = start();
  page_->clear();
  // The body travels inside a JSON string, which has to be valid UTF-8. A stray 0xff and, below,
  // an encoded surrogate are therefore refused before anything is sent to the page.
  EXPECT_EQ(request(*info.port, Verb::post, auth(info), std::string("{\"a\":\"\xff\"}")).status, 400);
  EXPECT_EQ(request(*info.port, Verb::post, auth(info), std::string("\xed\xa0\x80")).status, 400);
  EXPECT_TRUE(page_->events().empty());
}

TEST_F(Mcp, PageThatNeverAnswersGives504AndALateAnswerIsIgnored) {
  McpTimings t;
  t.reply_timeout = 300ms;
  make_state(t);
  // Returning no value means that mcp_respond is never called, unlike empty text, which is an
  // answer.
  page_->set_answer([](const FakePage::Request&) { return std::nullopt; });
  auto info = start();
  // The session is registered before the page is asked, so it exists although this request timed
  // out; the next lines rely on it.
  EXPECT_EQ(request(*info.port, Verb::post, auth(info), kInitialize).status, 504);
  ASSERT_TRUE(wait_for_list([](const nlohmann::json& list) { return list.size() == 1; }));
  page_->clear();
  auto reply = request(*info.port, Verb::post, auth(info, {{"mcp-session-id", sessions()[0].id}}), kPing);
  EXPECT_EQ(reply.status, 504);
  auto forwarded = page_->payloads("mcp://request");
  ASSERT_EQ(forwarded.size(), 1u);
  // A request that times out must take its own entry out of the table, or every unanswered request
  // would leave one behind.
  EXPECT_TRUE((*state_->pending.lock())->empty());
  mcp_respond(*state_, forwarded[0]["id"], "late");  // nothing waits for it any more
}

TEST_F(Mcp, InitializeThatTimesOutStillCarriesItsSession) {
  McpTimings t;
  t.reply_timeout = 200ms;
  make_state(t);
  page_->set_answer([](const FakePage::Request&) { return std::nullopt; });
  auto info = start();
  auto reply = request(*info.port, Verb::post, auth(info), kInitialize);
  EXPECT_EQ(reply.status, 504);
  // The client learns its session id even from a 504 and can go on with the session that was made
  // for it.
  ASSERT_TRUE(reply.header("mcp-session-id"));
  EXPECT_EQ(sessions()[0].id, *reply.header("mcp-session-id"));
}

TEST_F(Mcp, StopWhilePostWaitsGives503AndALaterAnswerDoesNothing) {
  page_->set_answer([](const FakePage::Request&) { return std::nullopt; });
  auto info = start();
  // The post blocks until the server answers, so it needs a thread of its own while this one stops
  // the server.
  auto waiting = std::async(std::launch::async, [&] { return request(*info.port, Verb::post, auth(info), kInitialize); });
  // Stopping before the request has reached the page would test a connection cut short, not a
  // waiting post.
  ASSERT_TRUE(page_->wait_count("mcp://request", 1));
  auto id = page_->payloads("mcp://request")[0]["id"].get<std::string>();
  ASSERT_TRUE(mcp_server_stop(*state_));
  auto reply = waiting.get();
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(reply.header("mcp-session-id"));  // an initialize names its session on every answer
  mcp_respond(*state_, id, "{}");
  // The late answer finds no entry for its id and must not create one.
  EXPECT_TRUE((*state_->pending.lock())->empty());
}

TEST_F(Mcp, FailedEmissionGives503WithoutSessionHeader) {
  auto info = start();
  // From here on sending an event to the page fails, so no answer could ever come and waiting for
  // one would be pointless.
  page_->fail_emissions(true);
  auto reply = request(*info.port, Verb::post, auth(info), kInitialize);
  EXPECT_EQ(reply.status, 503);
  // Unlike a timeout or a stop, this names no session, since the page never received the request.
  EXPECT_EQ(reply.header("mcp-session-id"), std::nullopt);
  // The entry made for the answer is taken back when the event cannot be sent.
  EXPECT_TRUE((*state_->pending.lock())->empty());
}

TEST_F(Mcp, EachRequestIsAnsweredWithItsOwnReply) {
  auto info = start();
  // Answers arrive in the reverse order of the requests.
  std::mutex mutex;
  // Used from the page's callback, hence the mutex. Both are declared before the answer that
  // captures them by reference.
  std::vector<nlohmann::json> held;
  page_->set_answer([&](const FakePage::Request& request) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    held.push_back(request.json());
    // Nothing is answered until all eight requests wait at once, then the last to arrive is
    // answered first. A server that matched answers by arrival order would mix them up, and one
    // that took a single request at a time would never get to eight.
    if (held.size() == 8) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        // The answer is the request's own body, so the JSON-RPC id in a reply shows whose answer
        // it is.
        mcp_respond(*state_, (*it)["id"], (*it)["body"].get<std::string>());
      }
    }
    // The answers were given directly above, so the page must not add another.
    return std::nullopt;
  });
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 8; ++i) {
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})";
    // The body is copied into the task because the loop's variable is gone before the task ends;
    // info outlives them all and is shared.
    replies.push_back(std::async(std::launch::async, [&, body] { return request(*info.port, Verb::post, auth(info), body); }));
  }
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto reply = replies[i].get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["id"], i);
  }
  for (const auto& e : page_->payloads("mcp://request")) ids.insert(e["id"].get<std::string>());
  // The forwarded ids must all differ, since the id is the only link between an answer and its
  // waiting connection.
  EXPECT_EQ(ids.size(), 8u);
}

TEST_F(Mcp, KeepAliveConnectionServesManyRequests) {
  auto info = start();
  auto socket = connect(*info.port);
  beast::flat_buffer buffer;
  // All rounds share one buffer, because a read may take in bytes beyond the answer it parses, and
  // those belong to the next.
  for (int i = 0; i < 5; ++i) {
    auto reply = request_on(socket, buffer, Verb::post, auth(info), kPing);
    ASSERT_EQ(reply.status, 200);
  }
  // A GET without an Accept header is refused, but the connection stays usable, as the post after
  // it shows.
  EXPECT_EQ(request_on(socket, buffer, Verb::get, auth(info)).status, 405);
  EXPECT_EQ(request_on(socket, buffer, Verb::post, auth(info), kPing).status, 200);
}

TEST_F(Mcp, StreamRequiresAcceptAndAKnownSession) {
  auto info = start();
  auto id = open_session(info);
  // The checks run in a fixed order: the Accept header first (405), then whether a session is
  // named (400), then whether it is known (404).
  EXPECT_EQ(request(*info.port, Verb::get, auth(info, {{"mcp-session-id", id}})).status, 405);
  // The media type is compared by case, so the upper-case spelling counts as not asking for a
  // stream.
  EXPECT_EQ(request(*info.port, Verb::get, auth(info, {{"Accept", "TEXT/EVENT-STREAM"}, {"mcp-session-id", id}})).status, 405);
  EXPECT_EQ(request(*info.port, Verb::get, auth(info, {{"Accept", "text/event-stream"}})).status, 400);
  EXPECT_EQ(request(*info.port, Verb::get, auth(info, {{"Accept", "text/event-stream"}, {"mcp-session-id", "x"}})).status, 404);
}

// Opens an event stream and reads its header; the socket stays open.
struct OpenStream {
  // Destroying the socket closes the connection, which is how the tests drop a stream.
  tcp::socket socket;
  std::string head;
};

OpenStream open_stream(uint16_t port, const std::string& token, const std::string& session,
                       const std::string& more_headers = "") {
  auto socket = connect(port);
  // Written by hand because a stream's body has no end while it is open, and reading a complete
  // response would block.
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                    "\r\nAccept: application/json, text/event-stream\r\nmcp-session-id: " + session + "\r\n" +
                    more_headers + "\r\n";
  asio::write(socket, asio::buffer(req));
  asio::streambuf buf;
  // read_until may take in more than it looks for, so the head can also hold the first bytes of
  // the body.
  asio::read_until(socket, buf, "\r\n\r\n");
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  return {std::move(socket), head};
}

TEST_F(Mcp, StreamSendsKeepAliveCommentsAndTheSessionOutlivesIt) {
  McpTimings t;
  // Short enough for two comments to arrive quickly.
  t.keep_alive = 100ms;
  auto info = start_with(t);
  auto id = open_session(info);
  page_->clear();
  {
    auto stream = open_stream(*info.port, *info.token, id);
    EXPECT_NE(stream.head.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(stream.head.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(stream.head.find("Cache-Control: no-cache"), std::string::npos);
    ASSERT_TRUE(page_->wait_count("mcp://sessions", 1));
    EXPECT_EQ(page_->payloads("mcp://sessions")[0][0]["live"], true);
    EXPECT_TRUE(sessions()[0].live);
    // Two keep-alive comments, each a chunk holding ":\n\n".
    std::string got;
    char chunk[256];
    // The first and last places of the comment differ only when there are at least two, so the
    // loop runs until a second has arrived. That shows they repeat.
    while (got.find(":\n\n") == std::string::npos || got.find(":\n\n") == got.rfind(":\n\n")) {
      size_t n = stream.socket.read_some(asio::buffer(chunk));
      got.append(chunk, n);
    }
    // The chunk framing on the wire: the size 3 in hex, the three bytes, and a line end after
    // each.
    EXPECT_NE(got.find("3\r\n:\n\n\r\n"), std::string::npos);
  }
  // The stream dropped: the session stays, without a live stream, and its client goes on.
  ASSERT_TRUE(wait_for_list([&](const nlohmann::json& list) { return list.size() == 1 && list[0]["live"] == false; }));
  ASSERT_EQ(sessions().size(), 1u);
  // The session id stays good for posts after its stream has gone.
  EXPECT_EQ(request(*info.port, Verb::post, auth(info, {{"mcp-session-id", id}}), kPing).status, 200);
  // The client reconnects its stream, naming the last event it saw.
  auto again = open_stream(*info.port, *info.token, id, "Last-Event-ID: 0\r\n");
  // The header naming the last event does no harm: the stream opens as it would without it.
  EXPECT_NE(again.head.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_TRUE(wait_for_list([&](const nlohmann::json& list) { return list.size() == 1 && list[0]["live"] == true; }));
}

TEST_F(Mcp, SessionOutlivesItsLastStream) {
  auto info = start();
  auto id = open_session(info);
  // Held by pointer so that each stream can be closed at a chosen point and not at the end of the
  // test.
  auto one = std::make_unique<OpenStream>(open_stream(*info.port, *info.token, id));
  auto two = std::make_unique<OpenStream>(open_stream(*info.port, *info.token, id));
  // Ignores the events and reads the table, which changes as the streams are registered.
  ASSERT_TRUE(page_->wait_for([&](const auto&) { return sessions()[0].live; }));
  page_->clear();
  one.reset();
  two.reset();
  // Closing one of two streams leaves the session live; only the end of the last one turns this
  // off.
  ASSERT_TRUE(wait_for_list([&](const nlohmann::json& list) { return list.size() == 1 && list[0]["live"] == false; }));
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_FALSE(sessions()[0].live);
}

TEST_F(Mcp, StreamEndsAfterAStop) {
  McpTimings t;
  t.keep_alive = 100ms;
  auto info = start_with(t);
  auto id = open_session(info);
  auto stream = open_stream(*info.port, *info.token, id);
  ASSERT_TRUE(mcp_server_stop(*state_));
  std::string rest;
  char chunk[256];
  boost::system::error_code ec;
  // Reads until the server ends the connection; keep-alive comments that come before that are
  // collected too.
  for (;;) {
    size_t n = stream.socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    rest.append(chunk, n);
  }
  // An orderly close and not a reset. Together with the last chunk it lets a client tell a
  // finished stream from a broken one.
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos);  // the last chunk, then the close
}

TEST_F(Mcp, DeleteEndsASession) {
  auto info = start();
  auto id = open_session(info);
  // Naming no session is a bad request, while naming an unknown one is 404, as for a stream.
  EXPECT_EQ(request(*info.port, Verb::delete_, auth(info)).status, 400);
  EXPECT_EQ(request(*info.port, Verb::delete_, auth(info, {{"mcp-session-id", "other"}})).status, 404);
  page_->clear();
  auto reply = request(*info.port, Verb::delete_, auth(info, {{"mcp-session-id", id}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  ASSERT_TRUE(page_->wait_count("mcp://sessions", 1));
  EXPECT_EQ(page_->payloads("mcp://sessions")[0], nlohmann::json::array());
  // A deleted id is the same as one that never existed, so deleting it a second time is 404 as
  // well.
  EXPECT_EQ(request(*info.port, Verb::post, auth(info, {{"mcp-session-id", id}}), kPing).status, 404);
  EXPECT_EQ(request(*info.port, Verb::delete_, auth(info, {{"mcp-session-id", id}})).status, 404);
}

TEST_F(Mcp, DeleteLeavesOpenStreamsWhoseCloseThenDoesNothing) {
  auto info = start();
  auto id = open_session(info);
  auto stream = std::make_unique<OpenStream>(open_stream(*info.port, *info.token, id));
  EXPECT_EQ(request(*info.port, Verb::delete_, auth(info, {{"mcp-session-id", id}})).status, 200);
  // A second session is there to show that the late close of the first one's stream does not touch
  // it.
  auto second = open_session(info);
  page_->clear();
  stream.reset();
  // Nothing can be waited for when the point is that no list comes, so the close simply gets time
  // to be noticed.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(page_->payloads("mcp://sessions").empty());
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions()[0].id, second);
}

TEST_F(Mcp, SweeperDropsIdleSessionsButKeepsStreamingOnes) {
  McpTimings t;
  // Sweeps run several times within the idle limit, so an idle session goes soon after its 300 ms
  // are over.
  t.sweep_interval = 50ms;
  t.idle_limit = 300ms;
  auto info = start_with(t);
  auto idle = open_session(info);
  auto streaming = open_session(info);
  auto stream = open_stream(*info.port, *info.token, streaming);
  ASSERT_TRUE(page_->wait_for([&](const auto& events) {
    for (const auto& e : events) {
      // A single entry with the streaming id can only come after the sweep: before it, a list of
      // one held the idle session, which was opened first.
      if (e.name == "mcp://sessions" && e.payload().size() == 1 && e.payload()[0]["id"] == streaming) return true;
    }
    return false;
  }));
  // Longer than the idle limit, so the streaming session has gone without a post for more than 300
  // ms and still must not be swept.
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions()[0].id, streaming);
  (void)idle;
}

TEST_F(Mcp, RouterRefusals) {
  auto info = start();
  page_->clear();
  // Only the path "/" is served. The query in the next request is not part of the path and does no
  // harm.
  EXPECT_EQ(request(*info.port, Verb::post, auth(info), kPing, "/mcp").status, 404);
  EXPECT_EQ(request(*info.port, Verb::post, auth(info), kPing, "/?x=1").status, 200);
  auto put = request(*info.port, Verb::put, auth(info), kPing);
  EXPECT_EQ(put.status, 405);
  // Sent without a token and still 405, not 401: the method is refused before the bearer check. A
  // browser's preflight thus gets no permission, even from an allowed origin.
  EXPECT_EQ(request(*info.port, Verb::options, {{"Origin", "http://localhost"}}).status, 405);
  EXPECT_EQ(page_->payloads("mcp://request").size(), 1u);
}

TEST_F(Mcp, OversizedBodyIs413AndAStrangerIsRefusedBeforeItsBodyIsRead) {
  // The body grows past the limit before the read's time runs out, however slowly a busy machine
  // writes 73 MiB.
  McpTimings t;
  t.read_timeout = std::chrono::minutes(5);
  auto info = start_with(t);
  // One byte over the limit, so a check that is off by one would show.
  const std::string too_long = std::to_string(kBodyLimit + 1);
  auto head = [&](const std::string& authorization) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + "Content-Length: " + too_long + "\r\n\r\n";
  };
  // The body is never sent: the answer must come from the header alone.
  auto known = raw_exchange(*info.port, head("Authorization: Bearer " + *info.token + "\r\n"), 60s);
  // Twelve characters are the version, a space and the three-digit status.
  EXPECT_EQ(known.substr(0, 12), "HTTP/1.1 413");
  auto stranger = raw_exchange(*info.port, head(""), 60s);
  // The same oversized length gives 401 here: the caller is checked before the length is.
  EXPECT_EQ(stranger.substr(0, 12), "HTTP/1.1 401");
  // A chunked body that grows past the limit.
  std::string chunked = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + *info.token +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One chunk's data, 1 MiB.
  const std::string piece(1 << 20, 'x');
  // Reserving 74 MiB up front keeps the text from being copied again and again as it grows.
  chunked.reserve(74u << 20);
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  // A chunk is its size in hex (100000 for 1 MiB), the data, and a line end after each. No closing
  // chunk follows, so the server has to answer from the bytes it has counted so far.
  for (int i = 0; i < 73; ++i) chunked += size_line + piece + "\r\n";
  // Writing 73 MiB takes a while on a busy machine: the limit only guards against a hang.
  auto big = raw_exchange(*info.port, chunked, 120s);
  EXPECT_EQ(big.substr(0, 12), "HTTP/1.1 413");
  EXPECT_TRUE(page_->payloads("mcp://request").empty());
}

TEST_F(Mcp, BodyAtTheLimitIsForwarded) {
  auto info = start();
  // {"id":"<36>","body":"<the spaces>","session":null}
  page_->set_answer([](const FakePage::Request& request) -> std::optional<std::string> {
    // Reports how long the body was inside the event: the text's length less the 34 fixed
    // characters and the 36 of the id. A body of 10 would make an event of 80, and 80 - 34 - 36 is
    // 10 again.
    return std::to_string(request.text.size() - std::string(R"({"id":"","body":"","session":null})").size() - 36);
  });
  // Spaces need no escaping in JSON, so the body keeps its length inside the event and the sum
  // above holds.
  std::string body(kBodyLimit, ' ');
  auto reply = request(*info.port, Verb::post, auth(info), body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::to_string(kBodyLimit));
}

TEST_F(Mcp, SlowBodyIsCutOffAndNeverForwarded) {
  McpTimings t;
  t.read_timeout = 300ms;
  make_state(t);
  auto info = start();
  auto socket = connect(*info.port);
  // Promises 100 bytes and sends one.
  std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + *info.token +
                     "\r\nContent-Length: 100\r\n\r\n{";
  asio::write(socket, asio::buffer(head));
  char chunk[256];
  boost::system::error_code ec;
  auto began = std::chrono::steady_clock::now();
  size_t n = 0;
  // A byte every 50 ms never leaves a gap near the 300 ms limit, so the connection ends only if
  // the limit covers the whole read. At this pace the 100 bytes would need about 5 s, far past it.
  while (!ec) {
    std::this_thread::sleep_for(50ms);
    // Writing fails once the server has closed the connection, and that ends the loop.
    asio::write(socket, asio::buffer(" ", 1), ec);
    if (std::chrono::steady_clock::now() - began > 5s) break;
  }
  n = socket.read_some(asio::buffer(chunk), ec);
  EXPECT_EQ(n, 0u);  // closed without an answer
  EXPECT_TRUE(ec);
  EXPECT_TRUE(page_->payloads("mcp://request").empty());
}

TEST_F(Mcp, SlowHeaderIsCutOff) {
  McpTimings t;
  t.read_timeout = 200ms;
  make_state(t);
  auto info = start();
  // The blank line that ends a header is never sent, so there is no request to answer and the
  // connection closes without a byte.
  auto got = raw_exchange(*info.port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 5s);
  EXPECT_EQ(got, "");
}

// The transport's rules on the protocol version header and the body's framing, request by request.
TEST_F(Mcp, TransportRulesTable) {
  auto info = start();
  auto id = open_session(info);
  const std::string ping = kPing;
  // Must match the body exactly, so that the version header is the only thing these rows vary.
  const std::string length = "Content-Length: " + std::to_string(ping.size()) + "\r\n";
  // A request may leave the version out, but one that names it must name a known one: an empty
  // value is refused like an unknown one.
  std::vector<qm::test::FramingCase> cases = {
      {"no version header", length, ping, "200"},
      {"version 2025-03-26", "MCP-Protocol-Version: 2025-03-26\r\n" + length, ping, "200"},
      {"version 2025-06-18", "mcp-protocol-version: 2025-06-18\r\n" + length, ping, "200"},
      {"version 2024-11-05", "MCP-Protocol-Version: 2024-11-05\r\n" + length, ping, "200"},
      {"version 2025-11-25", "MCP-Protocol-Version: 2025-11-25\r\n" + length, ping, "200"},
      {"unknown version", "MCP-Protocol-Version: 1999-01-01\r\n" + length, ping, "400"},
      {"empty version", "MCP-Protocol-Version: \r\n" + length, ping, "400"},
      {"version with spaces inside", "MCP-Protocol-Version: 2025-06-18 x\r\n" + length, ping, "400"},
      {"version on a stream request", "MCP-Protocol-Version: 2\r\nAccept: text/event-stream\r\nmcp-session-id: " + id + "\r\n",
       "", "400"},
  };
  // Rows on body framing come from a shared helper, built around the same ping body.
  for (auto& c : qm::test::transfer_coding_cases(ping)) cases.push_back(std::move(c));
  for (const auto& c : cases) {
    const bool stream = c.headers.find("text/event-stream") != std::string::npos;
    page_->clear();
    // "Connection: close" makes the server end the connection after its answer, which is what
    // raw_exchange waits for when the answer has a body.
    const std::string bytes = std::string(stream ? "GET" : "POST") + " / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              *info.token + "\r\nConnection: close\r\n" + c.headers + "\r\n" + c.body;
    const std::string got = raw_exchange(*info.port, bytes, 60s);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << c.what << "\n" << got;
    // A refused request must not reach the page, whatever status it was given.
    if (c.status != "200") {
      EXPECT_TRUE(page_->payloads("mcp://request").empty()) << c.what;
    }
  }
}

TEST_F(Mcp, MalformedRequestsAndHugeHeaders) {
  auto info = start();
  // A control character is not allowed in a method name, so the request line itself does not
  // parse.
  auto garbage = raw_exchange(*info.port, "HELLO\x01 / HTTP/1.1\r\n\r\n", 60s);
  EXPECT_EQ(garbage.substr(0, 12), "HTTP/1.1 400");
  // The filler alone is as long as the header limit, so the header as a whole is sure to exceed
  // it.
  std::string huge = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(kHeaderLimit, 'a') + "\r\n\r\n";
  auto too_big = raw_exchange(*info.port, huge, 60s);
  EXPECT_EQ(too_big.substr(0, 12), "HTTP/1.1 431");
  EXPECT_TRUE(page_->payloads("mcp://request").empty());
}

TEST_F(Mcp, ExpectContinueIsHonouredForAKnownCaller) {
  auto info = start();
  std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + *info.token +
                    "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(kPing.size()) + "\r\n\r\n";
  auto socket = connect(*info.port);
  // Only the header goes out. The body is held back until the server asks for it, as the Expect
  // header announces.
  asio::write(socket, asio::buffer(req));
  asio::streambuf buf;
  asio::read_until(socket, buf, "\r\n\r\n");
  std::string interim(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  // The interim answer is exactly 25 bytes: 21 of text and two line ends.
  EXPECT_EQ(interim.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  buf.consume(25);
  asio::write(socket, asio::buffer(kPing));
  beast::flat_buffer rest;
  // Bytes that read_until took in beyond the interim answer are handed to the next read, which
  // would miss them otherwise.
  rest.commit(asio::buffer_copy(rest.prepare(buf.size()), buf.data()));
  EXPECT_EQ(read_reply(socket, rest).status, 200);
}

TEST_F(Mcp, StopClosesIdleKeepAliveConnections) {
  auto info = start();
  auto socket = connect(*info.port);
  beast::flat_buffer buffer;
  ASSERT_EQ(request_on(socket, buffer, Verb::post, auth(info), kPing).status, 200);
  ASSERT_TRUE(mcp_server_stop(*state_));
  char c;
  boost::system::error_code ec;
  // The connection is idle between requests, so this read would block for good if the stop left it
  // open.
  socket.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(Mcp, PoisonedLocks) {
  auto info = start();
  auto id = open_session(info);
  // From here on, taking this lock reports an error. The locks are broken one after another to see
  // which requests need which.
  state_->sessions.poison();
  EXPECT_EQ(mcp_sessions(*state_).message(), "mcp sessions lock poisoned");
  // An initialize has to add a session, so it cannot go on without the table.
  EXPECT_EQ(request(*info.port, Verb::post, auth(info), kInitialize).status, 500);
  EXPECT_EQ(request(*info.port, Verb::delete_, auth(info, {{"mcp-session-id", id}})).status, 500);
  EXPECT_EQ(request(*info.port, Verb::post, auth(info), kPing).status, 200);  // touches no session
  state_->pending.poison();
  mcp_respond(*state_, "anything", "{}");  // never fails
  state_->token.poison();
  EXPECT_EQ(mcp_server_info(*state_).message(), "mcp token lock poisoned");
  // With the token unreadable the caller can be neither accepted nor refused, so this is a server
  // error and not a 401.
  EXPECT_EQ(request(*info.port, Verb::post, auth(info), kPing).status, 500);
  // A stop still does what it can and reports the first broken lock.
  auto stopped = mcp_server_stop(*state_);
  // Three locks are broken by now, and the token's is the one reported.
  EXPECT_EQ(stopped.message(), "mcp token lock poisoned");
  EXPECT_FALSE(std::filesystem::exists(connection_file()));
  // The port is cleared although other locks failed, so the state does not claim a server that is
  // gone.
  EXPECT_FALSE(state_->port.lock().value()->has_value());
}

TEST_F(Mcp, StartFailsWhenNoPortCanBeBound) {
  // Exhaust the descriptors the process may open so that the listener cannot be made.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> fds;
  rlimit low = old;
  // Lowers the soft limit only. The hard limit stays, which lets the process raise the soft one
  // again without privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The open fails once no descriptor is left, which is the state the start has to meet.
    if (fd < 0) break;
    fds.push_back(fd);
  }
  auto info = mcp_server_start(*state_);
  // Descriptors and limit are restored before the result is checked, because a failed ASSERT
  // leaves the test at once and later tests would run out of descriptors.
  for (int fd : fds) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.message(), "could not bind loopback listener: Too many open files");
  // A failed start leaves no trace: no port in the state and no connection file.
  EXPECT_FALSE(state_->port.lock().value()->has_value());
  EXPECT_FALSE(std::filesystem::exists(connection_file()));
}

}  // namespace
}  // namespace qm::mcp::test
