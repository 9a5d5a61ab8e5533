// Real clients against the server with the headless shell's page answering: the official MCP
// TypeScript SDK client (tests/clients) and curl with hostile requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "mcp/commands.h"
#include "net_runtime/runtime.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm::mcp::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kClients = std::filesystem::path(QM_SOURCE_DIR) / "tests" / "clients";

// The page's MCP tool layer in miniature: one tool, "echo".
std::string answer_mcp(const std::string& body) {
  auto msg = nlohmann::json::parse(body, nullptr, false);
  auto reply = [&](nlohmann::json result) {
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", std::move(result)}}.dump();
  };
  if (msg.is_discarded() || !msg.is_object()) {
    return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  }
  if (!msg.contains("id")) return "";  // a notification
  std::string method = msg.value("method", "");
  if (method == "initialize") {
    return reply({{"protocolVersion", msg["params"].value("protocolVersion", "2025-03-26")},
                  {"capabilities", {{"tools", nlohmann::json::object()}}},
                  {"serverInfo", {{"name", "quillmoor"}, {"version", "0.0.0-test"}}}});
  }
  if (method == "tools/list") {
    return reply({{"tools",
                   {{{"name", "echo"},
                     {"description", "Repeats the text"},
                     {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}}}}});
  }
  if (method == "tools/call") {
    std::string text = msg["params"]["arguments"].value("text", "");
    return reply({{"content", {{{"type", "text"}, {"text", "echo: " + text}}}}});
  }
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}
      .dump();
}

// Runs a command line (stdout captured, stderr to a file) on a thread of its own.
struct Ran {
  int status = -1;
  std::string out;
};
std::future<Ran> run_async(std::string command) {
  return std::async(std::launch::async, [command] {
    Ran ran;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return ran;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) ran.out.append(buf, n);
    ran.status = ::pclose(pipe);
    return ran;
  });
}

std::string shq(const std::string& s) { return "'" + s + "'"; }

class Clients : public ::testing::Test {
 protected:
  void build(McpTimings timings = {}) {
    McpHost host;
    host.emit = [this](std::string_view event, std::string json) -> Status {
      shell::App* app = app_.load();
      if (!app) return fail("no page");
      app->emit(event, std::move(json));
      return ok();
    };
    host.config_dir = [dir = dir_.path()]() -> Result<std::filesystem::path> { return dir; };
    host.runtime = &runtime_;
    host.page_scheme = "quillmoor-app";
    host.timings = timings;
    state_ = McpState::create(std::move(host));

    shell::Builder builder;
    builder.manage(state_);
    // The dispatcher's rows for the five commands.
    builder.invoke_handler([](shell::Invoke& call) -> bool {
      auto* state = call.app().state<McpState>();
      const auto& name = call.name();
      auto reply_of = [&](const auto& result) {
        if (result) {
          call.resolver().resolve_json(rec::write(*result));
        } else {
          call.resolver().reject(result.message());
        }
      };
      if (name == "mcp_server_start") {
        reply_of(mcp_server_start(*state));
      } else if (name == "mcp_server_info") {
        reply_of(mcp_server_info(*state));
      } else if (name == "mcp_sessions") {
        reply_of(mcp_sessions(*state));
      } else if (name == "mcp_server_stop") {
        auto st = mcp_server_stop(*state);
        if (st) {
          call.resolver().resolve_null();
        } else {
          call.resolver().reject(st.message());
        }
      } else if (name == "mcp_respond") {
        const auto* args = call.args();
        mcp_respond(*state, (*args)["id"].get<std::string>(), (*args)["body"].get<std::string>());
        call.resolver().resolve_null();
      } else {
        return false;
      }
      return true;
    });
    h_ = shell::testing::build(std::move(builder));
    app_ = h_.app.get();
    page().listen("mcp://request");
    page().listen("mcp://sessions");
  }

  void TearDown() override {
    if (state_) (void)mcp_server_stop(*state_);
    runtime_.stop();
    app_ = nullptr;
  }

  shell::headless::Page& page() { return h_.page("main"); }

  McpServerInfo start() {
    auto call = page().invoke("mcp_server_start");
    EXPECT_TRUE(h_.wait(call));
    auto json = call->json();
    return {json["port"].get<uint16_t>(), json["token"].get<std::string>(), true};
  }

  // Pumps the main loop, answering each forwarded request as the page does, until `done` is ready.
  template <typename T>
  T serve_until(std::future<T>& done, std::chrono::seconds limit = 60s) {
    size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (done.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      h_.loop->pump_until([&] { return page().events().size() > seen; }, 20ms);
      const auto& events = page().events();
      for (; seen < events.size(); ++seen) {
        if (events[seen].event != "mcp://request") continue;
        const auto& request = events[seen].payload;
        nlohmann::json args{{"id", request["id"]}, {"body", answer_mcp(request["body"].get<std::string>())}};
        page().invoke("mcp_respond", args.dump());
      }
    }
    return done.get();
  }

  // Runs the SDK client script against the server and serves it until it ends.
  Ran run_sdk(const McpServerInfo& info, const std::string& options) {
    std::string url = "http://127.0.0.1:" + std::to_string(*info.port) + "/";
    auto done = run_async("cd " + shq(kClients.string()) + " && node mcp_client.mjs " + shq(url) + " " +
                          shq(*info.token) + " " + options + " 2>&1");
    return serve_until(done);
  }

  size_t count(const std::string& event) {
    size_t n = 0;
    for (const auto& e : page().events()) n += e.event == event;
    return n;
  }

  qm::test::TempDir dir_{"qm-mcp-clients"};
  net::Runtime runtime_{net::Runtime::Options{"mcp-clients", 2}};
  std::atomic<shell::App*> app_{nullptr};
  std::shared_ptr<McpState> state_;
  shell::testing::Harness h_;
};


TEST_F(Clients, OfficialSdkClientInitializesListsCallsAndEndsItsSession) {
  ASSERT_TRUE(std::filesystem::exists(kClients / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "the test clients are not installed: run scripts/bootstrap (npm ci in tests/clients)";
  build();
  Ran ran = run_sdk(start(), "--text 'from the sdk'");
  ASSERT_EQ(ran.status, 0) << ran.out;
  auto result = nlohmann::json::parse(ran.out);
  EXPECT_EQ(result["server"]["name"], "quillmoor");
  EXPECT_EQ(result["tools"], nlohmann::json::array({"echo"}));
  EXPECT_EQ(result["call"]["content"][0]["text"], "echo: from the sdk");
  EXPECT_TRUE(result["terminated"].get<bool>());
  EXPECT_EQ(result["streamError"], nullptr);

  // The page saw the session begin (with the client's name) and end.
  std::string session = result["sessionId"];
  bool named = false;
  for (const auto& e : page().events()) {
    if (e.event != "mcp://sessions") continue;
    for (const auto& s : e.payload) {
      if (s["id"] == session && s["client"] == "quillmoor-sdk-test" && s["version"] == "1.2.3") named = true;
    }
  }
  EXPECT_TRUE(named);
  h_.loop->pump_until([&] { return mcp_sessions(*state_).value().empty(); }, 5s);
  auto sessions = page().invoke("mcp_sessions");
  ASSERT_TRUE(h_.wait(sessions));
  EXPECT_EQ(sessions->body, "[]");
  EXPECT_TRUE((*state_->pending.lock())->empty());
}

// The client keeps its session and goes away, dropping its event stream; the session outlives the
// stream, and a later client reconnects to it (the SDK's reconnect: no new initialize) and works on.
TEST_F(Clients, SdkClientSessionOutlivesItsDroppedStreamAndIsResumed) {
  ASSERT_TRUE(std::filesystem::exists(kClients / "node_modules")) << "run scripts/bootstrap";
  build();
  const auto info = start();
  Ran ran = run_sdk(info, "--keep-session");
  ASSERT_EQ(ran.status, 0) << ran.out;
  auto result = nlohmann::json::parse(ran.out);
  EXPECT_FALSE(result["terminated"].get<bool>());
  const std::string session = result["sessionId"];
  // The client's event stream (opened after "initialized") ended with it; the session stayed.
  EXPECT_TRUE(h_.loop->pump_until(
      [&] {
        auto now = mcp_sessions(*state_).value();
        return now.size() == 1 && !now[0].live;
      },
      10s));
  ASSERT_EQ(mcp_sessions(*state_).value().size(), 1u);

  Ran again = run_sdk(info, "--session " + session + " --text again");
  ASSERT_EQ(again.status, 0) << again.out;
  auto resumed = nlohmann::json::parse(again.out);
  EXPECT_TRUE(resumed["resumed"].get<bool>());
  EXPECT_EQ(resumed["sessionId"], session);
  EXPECT_EQ(resumed["call"]["content"][0]["text"], "echo: again");
  EXPECT_TRUE(resumed["terminated"].get<bool>());
  EXPECT_TRUE(h_.loop->pump_until([&] { return mcp_sessions(*state_).value().empty(); }, 10s));
}

// The pinned clients of each generation (the current SDK, the split client package 2.3.1 and the
// older SDK 1.12.3, which sends an older protocol version) all open, use and end a session.
TEST_F(Clients, PinnedSdkClientsOfEachGenerationWork) {
  ASSERT_TRUE(std::filesystem::exists(kClients / "node_modules" / "@modelcontextprotocol" / "client"))
      << "the test clients are not installed: run scripts/bootstrap (npm ci in tests/clients)";
  build();
  const auto info = start();
  for (const std::string sdk : {"current", "2.3.1", "1.12.3"}) {
    Ran ran = run_sdk(info, "--sdk " + sdk + " --text " + shq("from " + sdk));
    ASSERT_EQ(ran.status, 0) << sdk << "\n" << ran.out;
    auto result = nlohmann::json::parse(ran.out);
    EXPECT_EQ(result["tools"], nlohmann::json::array({"echo"})) << sdk;
    EXPECT_EQ(result["call"]["content"][0]["text"], "echo: from " + sdk) << sdk;
    EXPECT_TRUE(result["terminated"].get<bool>()) << sdk;
  }
  EXPECT_TRUE(h_.loop->pump_until([&] { return mcp_sessions(*state_).value().empty(); }, 10s));
}

// A relay cuts each client's event stream shortly after it opens: every client goes on in the same
// session (the session outlives its stream), and the clients that reopen a stream without an event
// id to resume from (all but 1.12.3) open it again.
TEST_F(Clients, EachSdkClientKeepsItsSessionWhenItsEventStreamIsCut) {
  ASSERT_TRUE(std::filesystem::exists(kClients / "node_modules" / "@modelcontextprotocol" / "client"))
      << "the test clients are not installed: run scripts/bootstrap (npm ci in tests/clients)";
  build();
  const auto info = start();
  for (const std::string sdk : {"current", "2.3.1", "1.12.3"}) {
    Ran ran = run_sdk(info, "--sdk " + sdk + " --drop-stream --text cut");
    ASSERT_EQ(ran.status, 0) << sdk << "\n" << ran.out;
    auto result = nlohmann::json::parse(ran.out);
    EXPECT_GE(result["streams"]["cut"].get<int>(), 1) << sdk;
    if (sdk != "1.12.3") {
      EXPECT_GE(result["streams"]["streams"].get<int>(), 2) << sdk << ": the stream was not reopened";
    }
    EXPECT_EQ(result["afterDrop"]["content"][0]["text"], "echo: cut after the drop") << sdk;
    EXPECT_EQ(result["sessionAfterDrop"], result["sessionId"]) << sdk;
    EXPECT_TRUE(result["terminated"].get<bool>()) << sdk;
    EXPECT_EQ(result["streamError"], nullptr) << sdk;
  }
  EXPECT_TRUE(h_.loop->pump_until([&] { return mcp_sessions(*state_).value().empty(); }, 10s));
}

TEST_F(Clients, CurlHostileRequests) {
  McpTimings t;
  t.read_timeout = 1s;
  build(t);
  auto info = start();
  const std::string url = "http://127.0.0.1:" + std::to_string(*info.port) + "/";
  const std::string bearer = "-H " + shq("Authorization: Bearer " + *info.token);
  // A session that has ended.
  std::string ended;
  {
    auto init = run_async("curl -s -D - -o /dev/null " + bearer + " -H 'Content-Type: application/json' --data " +
                          shq(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"curl"}}})") +
                          " " + url);
    Ran ran = serve_until(init);
    auto at = ran.out.find("mcp-session-id: ");
    ASSERT_NE(at, std::string::npos) << ran.out;
    ended = ran.out.substr(at + 16, 36);
    auto del = run_async("curl -s -o /dev/null -w '%{http_code}' -X DELETE " + bearer + " -H 'mcp-session-id: " + ended +
                         "' " + url);
    EXPECT_EQ(serve_until(del).out, "200");
  }
  qm::test::TempDir files("qm-mcp-curl");
  {
    std::ofstream big(files / "big.json", std::ios::binary);
    std::string mib(1 << 20, ' ');
    for (int i = 0; i < 73; ++i) big << mib;
  }
  {
    std::ofstream slow(files / "slow.json", std::ios::binary);
    slow << std::string(4000, ' ');
  }
  struct Case {
    std::string name;
    std::string args;
    std::string status;
    std::string body_contains;
  };
  const std::string ping = shq(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  const std::vector<Case> cases = {
      {"right token", bearer + " --data " + ping, "200", "\"id\":7"},
      {"wrong token", "-H 'Authorization: Bearer 00000000-0000-4000-8000-000000000000' --data " + ping, "401", ""},
      {"no token", "--data " + ping, "401", ""},
      {"lower-case scheme", "-H " + shq("Authorization: bearer " + *info.token) + " --data " + ping, "401", ""},
      {"foreign origin", bearer + " -H 'Origin: https://evil.example' --data " + ping, "403", ""},
      {"rebinding origin", bearer + " -H 'Origin: http://localhost.evil.example:8080' --data " + ping, "403", ""},
      {"huge body", bearer + " --data-binary @" + (files / "big.json").string(), "413", ""},
      {"huge body from a stranger", "--data-binary @" + (files / "big.json").string(), "401", ""},
      {"slow body", bearer + " -H 'Expect:' --limit-rate 1000 --data-binary @" + (files / "slow.json").string(), "000", ""},
      {"malformed json", bearer + " --data '{\"jsonrpc\":'", "200", "-32700"},
      {"after the session ended", bearer + " -H 'mcp-session-id: " + ended + "' --data " + ping, "404", ""},
      {"stream of the ended session", bearer + " -H 'Accept: text/event-stream' -H 'mcp-session-id: " + ended + "'", "404", ""},
      {"wrong path", bearer + " --data " + ping + " " + url + "mcp", "404", ""},
  };
  for (const auto& c : cases) {
    std::string target = c.args.find(url) == std::string::npos ? " " + url : "";
    auto done = run_async("curl -s -m 20 -o - -w '\\n%{http_code}' " + c.args + target);
    Ran ran = serve_until(done);
    auto cut = ran.out.rfind('\n');
    std::string status = ran.out.substr(cut + 1);
    std::string body = ran.out.substr(0, cut);
    EXPECT_EQ(status, c.status) << c.name << ": " << ran.out;
    if (!c.body_contains.empty()) {
      EXPECT_NE(body.find(c.body_contains), std::string::npos) << c.name << ": " << body;
    }
  }
  // Only the right-token ping, the malformed text and the initialize reached the page.
  EXPECT_EQ(count("mcp://request"), 3u);
}

}  // namespace
}  // namespace qm::mcp::test
