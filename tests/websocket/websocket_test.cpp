// The page's web sockets against a real server: the npm `ws` package's, run by Node.js.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "local_ai_download/https_server.h"
#include "permissions/shell_acl.h"
#include "permissions/table.h"
#include "plugins/websocket/websocket.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm::plugins::websocket {
namespace {

using nlohmann::json;
using shell::headless::CallPtr;

// Working folder of the child server, so that the relative name ws_server.mjs resolves there.
const std::filesystem::path kClients = std::filesystem::path(QM_SOURCE_DIR) / "tests" / "clients";

// The Node.js server as a child process; its stdout lines are collected.
class NodeServer {
 public:
  // Taken by value because execvp wants mutable char pointers: argv points into these strings,
  // which must live until the exec.
  explicit NodeServer(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      // _exit leaves the child without running the exit handlers or flushing the stdio buffers it
      // inherited from the test process.
      if (::chdir(kClients.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>("ws_server.mjs")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      // Reached only when execvp failed, since on success it does not return.
      _exit(127);
    }
    ::close(out[1]);
    // The parent has closed its copy of the write end by now, so fgets returns null once the
    // server exits. With that copy open the thread would wait forever.
    reader_ = std::thread([this, fd = out[0]] {
      FILE* in = ::fdopen(fd, "r");
      char line[4096];
      while (std::fgets(line, sizeof line, in)) {
        std::lock_guard lock(mutex_);
        // The last argument turns exceptions off: a line that is not JSON becomes a discarded
        // value, which wait_for skips because it is not an object.
        lines_.push_back(json::parse(line, nullptr, false));
      }
      // Closes the descriptor too, as fdopen took it over.
      std::fclose(in);
    });
  }
  ~NodeServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Joined last: the reader ends at end of file, which comes when the killed server's side of
    // the pipe closes. Joining before the kill would hang.
    reader_.join();
  }
  // The first line that has `key`, waiting up to a minute.
  json wait_for(const std::string& key) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      {
        // Held for the scan and released before the sleep, so the reader can add lines between two
        // looks. The match is returned as a copy.
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
          if (l.is_object() && l.contains(key)) return l;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A JSON null. Calling value() on it throws, so a server that never reports its port ends the
    // test with an exception instead of a connection to port 0.
    return nullptr;
  }
  // Doubles as the wait for start-up, because it blocks until the server has printed the line with
  // its port.
  uint16_t port() { return wait_for("port").value("port", 0); }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<json> lines_;
};

// Gives each test its own page, plugin and certificate. Tests call connect, send through the
// returned rid and read what arrived on the returned channel.
class WebsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kClients / "node_modules" / "ws")) << "run scripts/bootstrap";
    cert_ = test::make_test_cert(dir_.path() / "tls", {"localhost"});
    shell::Builder builder;
    builder.plugin(make_plugin({cert_.cert.string()})).acl(permissions::shell_acl(permissions::compiled_table()));
    h_ = shell::testing::build(std::move(builder));
  }

  CallPtr call(std::string_view command, const json& args) {
    auto c = h_.page().invoke("plugin:websocket|" + std::string(command), args.dump());
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(h_.wait(c)) << command;
    return c;
  }

  // Connects; the handle and the channel's id.
  std::pair<uint32_t, uint32_t> connect(const std::string& url, json config = nullptr) {
    // The channel has to exist before the call, since its argument travels in the connect request
    // and messages may follow at once.
    const uint32_t channel = h_.page().make_channel();
    // channel_arg gives JSON text. Parsing it puts the value itself into the arguments, where the
    // plain string would be quoted a second time.
    json args = {{"url", url}, {"onMessage", json::parse(shell::headless::Page::channel_arg(channel))}};
    if (!config.is_null()) args["config"] = config;
    auto c = call("connect", args);
    EXPECT_TRUE(c->ok()) << c->error();
    // A failed connect gives rid 0, which is why the tests assert a non-zero rid before they go
    // on.
    return {c->ok() ? c->json().get<uint32_t>() : 0, channel};
  }

  const std::vector<json>& messages(uint32_t channel) { return h_.page().channel_messages(channel); }

  // Pumps until the channel holds `count` messages (a generous limit for a loaded machine).
  bool wait_messages(uint32_t channel, size_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Pumps in slices of 50 ms so that the overall limit is looked at between them.
    while (messages(channel).size() < count && std::chrono::steady_clock::now() < limit)
      h_.loop->pump_until([&] { return messages(channel).size() >= count; }, std::chrono::milliseconds(50));
    // More messages than asked for also count as success; callers check the contents by index.
    return messages(channel).size() >= count;
  }

  void send_text(uint32_t rid, const std::string& text) {
    auto c = call("send", {{"rid", rid}, {"message", {{"type", "Text"}, {"data", text}}}});
    EXPECT_TRUE(c->ok()) << c->error();
  }

  // Members are destroyed in reverse order, so the harness is gone before the folder holding the
  // certificate files is removed.
  test::TempDir dir_;
  test::TestCert cert_;
  shell::testing::Harness h_;
};

// Runs one exchange over both transports. Replies are checked by position, so the order of the
// sends below fixes the order of the six expected messages.
TEST_F(WebsocketTest, EchoesTextAndBinaryOverWsAndWss) {
  NodeServer plain({"ws"});
  NodeServer secure({"wss", cert_.cert.string(), cert_.key.string()});
  // The secure url says localhost because that is the name in the certificate.
  for (const std::string& url : std::vector<std::string>{"ws://127.0.0.1:" + std::to_string(plain.port()) + "/",
                                "wss://localhost:" + std::to_string(secure.port()) + "/path?q=1"}) {
    // The server repeats the X-Test value when it gets the text "header", which proves that the
    // header went out with the handshake.
    auto [rid, channel] = connect(url, {{"headers", {{"X-Test", "from the page"}}}});
    ASSERT_NE(rid, 0u) << url;
    send_text(rid, "hello");
    // Three unprintable bytes and the seven of " binary" make 10. The length is explicit because
    // the first byte is NUL.
    const std::string bytes("\x00\xff\x10 binary", 10);
    // Has no data member: the payload travels as the raw request body and these arguments go in a
    // request header.
    const json args = {{"rid", rid}, {"message", {{"type", "Binary"}}}};
    std::string encoded;
    // Percent-encodes each byte, so "{" (0x7B) becomes "%7B" and no quotes or braces reach the
    // header. The buffer holds the percent sign, two digits and the closing NUL.
    for (unsigned char c : args.dump()) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
    auto binary = h_.page().invoke_raw("plugin:websocket|send", bytes, {{"x-qm-args", encoded}});
    ASSERT_TRUE(h_.wait(binary));
    EXPECT_TRUE(binary->ok()) << binary->error();
    send_text(rid, "header");
    // The server's answering pong carries the same payload and is expected back as got[3].
    auto ping = call("send", {{"rid", rid}, {"message", {{"type", "Ping"}, {"data", encode_base64("p1")}}}});
    EXPECT_TRUE(ping->ok()) << ping->error();
    // Makes the server send a ping holding "hi". That ping is got[4], and its report of our pong
    // is got[5].
    send_text(rid, "ping-me");
    ASSERT_TRUE(wait_messages(channel, 6)) << url;
    const auto& got = messages(channel);
    EXPECT_EQ(got[0], json({{"type", "Text"}, {"data", "hello"}}));
    EXPECT_EQ(got[1], json({{"type", "Binary"}, {"data", encode_base64(bytes)}}));
    EXPECT_EQ(got[2], json({{"type", "Text"}, {"data", "from the page"}}));
    EXPECT_EQ(got[3], json({{"type", "Pong"}, {"data", encode_base64("p1")}}));
    EXPECT_EQ(got[4], json({{"type", "Ping"}, {"data", encode_base64("hi")}}));
    // The server saw our automatic answer to its ping.
    EXPECT_EQ(got[5], json({{"type", "Text"}, {"data", "pong:hi"}}));

    auto close = call("send", {{"rid", rid}, {"message", {{"type", "Close"}, {"data", {{"code", 1000}, {"reason", "done"}}}}}});
    EXPECT_TRUE(close->ok()) << close->error();
    ASSERT_TRUE(wait_messages(channel, 7));
    // The server's answering close frame (it echoes ours).
    EXPECT_EQ(messages(channel)[6], json({{"type", "Close"}, {"data", {{"code", 1000}, {"reason", "done"}}}}));
  }
  // The server prints this line from another process after the close, so it is waited for rather
  // than read at once.
  EXPECT_EQ(plain.wait_for("closed"), json({{"closed", 1000}, {"reason", "done"}}));
}

// The connection (plain and over TLS) is close-on-exec: no program started meanwhile holds it.
TEST_F(WebsocketTest, TheConnectionIsCloseOnExec) {
  NodeServer plain({"ws"});
  NodeServer secure({"wss", cert_.cert.string(), cert_.key.string()});
  for (auto [url, port] : std::vector<std::pair<std::string, int>>{
           {"ws://127.0.0.1:" + std::to_string(plain.port()) + "/", static_cast<int>(plain.port())},
           {"wss://localhost:" + std::to_string(secure.port()) + "/", static_cast<int>(secure.port())}}) {
    // The connection stays open while the descriptors are listed, as nothing below closes it.
    auto [rid, channel] = connect(url);
    ASSERT_NE(rid, 0u) << url;
    int ours = 0;
    // Linux lists the open descriptors of the calling process here, one entry named after each
    // number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      // Fails for files, pipes and unconnected sockets, which leaves connected sockets to look at.
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
      // Both address families are handled because localhost may resolve to an IPv4 or an IPv6
      // address. The port is stored in network byte order.
      const int peer_port = peer.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port)
                            : peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                                         : -1;
      if (peer_port != port) continue;
      ++ours;
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << url << ": descriptor " << fd;
    }
    // Guards the check above: had no descriptor matched, the loop would have passed without
    // testing anything. The other url's connection has a different peer port and is not counted.
    EXPECT_EQ(ours, 1) << url;
  }
}

TEST_F(WebsocketTest, TenThousandMessagesArriveInOrder) {
  NodeServer server({"ws"});
  auto [rid, channel] = connect("ws://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_NE(rid, 0u);
  // The server answers this one text with the messages "m0" to "m9999".
  send_text(rid, "burst 10000");
  ASSERT_TRUE(wait_messages(channel, 10000));
  const auto& got = messages(channel);
  for (size_t i = 0; i < 10000; ++i)
    ASSERT_EQ(got[i], json({{"type", "Text"}, {"data", "m" + std::to_string(i)}})) << i;
}

// A server that speaks the moment the handshake is done: every message reaches the channel, in
// order, whenever the page gets round to listening.
TEST_F(WebsocketTest, MessagesSentRightAfterTheHandshakeAreKept) {
  NodeServer server({"ws"});
  // This path makes the server send "m0" to "m4" unasked.
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/greet/5";
  // Repeated because the order in which the connect answer and the first messages arrive depends
  // on timing. Each round has a new connection and channel.
  for (int round = 0; round < 20; ++round) {
    auto [rid, channel] = connect(url);
    ASSERT_NE(rid, 0u) << round;
    ASSERT_TRUE(wait_messages(channel, 5)) << round;
    for (size_t i = 0; i < 5; ++i)
      EXPECT_EQ(messages(channel)[i], json({{"type", "Text"}, {"data", "m" + std::to_string(i)}})) << round;
  }
}

// The page script holds what arrives before the first listener and hands it over in order, however
// the first messages and the answer to `connect` interleave (run against a stand-in bridge).
TEST(WebsocketPageScript, NothingArrivingBeforeTheFirstListenerIsLost) {
  const auto script = std::filesystem::path(QM_SOURCE_DIR) / "tests" / "websocket" / "page_script.mjs";
  const auto api = std::filesystem::path(QM_SOURCE_DIR) / "plugins" / "websocket" / "api.js";
  // The single quotes keep a path with spaces together as one shell word.
  const std::string command = "node '" + script.string() + "' '" + api.string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  // Called after reading to the end of the output, so the script cannot block on a full pipe. Zero
  // means that it exited normally with status 0.
  ASSERT_EQ(::pclose(out), 0) << text;
  const json result = json::parse(text, nullptr, false);
  ASSERT_TRUE(result.is_object()) << text;
  // Checked along with the failures, so a script that stopped early with an empty failure list
  // does not pass.
  EXPECT_EQ(result["rounds"], 31);
  EXPECT_EQ(result["failures"], json::array()) << text;
}

TEST_F(WebsocketTest, TheServerClosingIsReportedWithItsCode) {
  NodeServer server({"ws"});
  auto [rid, channel] = connect("ws://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_NE(rid, 0u);
  send_text(rid, "close-me");
  ASSERT_TRUE(wait_messages(channel, 1));
  // The close reaches the page as an ordinary channel message, with the server's own code and
  // reason.
  EXPECT_EQ(messages(channel)[0], json({{"type", "Close"}, {"data", {{"code", 4000}, {"reason", "bye"}}}}));
  // Nothing more goes out on a closed connection.
  auto late = call("send", {{"rid", rid}, {"message", {{"type", "Text"}, {"data", "late"}}}});
  // The rid is still known after the close; an unknown one gives "resource id 99 is invalid"
  // instead, as the last test shows.
  EXPECT_EQ(late->error(), "the connection is closed");
}

// Closing the window must release the socket. The server then reports 1006, the code WebSocket
// libraries use locally for a connection that ended without a close frame.
TEST_F(WebsocketTest, ConnectionsEndWithTheirWindow) {
  NodeServer server({"ws"});
  auto [rid, channel] = connect("ws://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_NE(rid, 0u);
  // Resources are counted per window label, and the connection is the one this page holds.
  EXPECT_EQ(h_.app->resources().count("main"), 1u);
  h_.loop->window("main")->user_close();
  // Lets the loop act on the close request before the count is read again.
  h_.loop->pump();
  EXPECT_EQ(h_.app->resources().count("main"), 0u);
  // The server sees the connection drop (no close frame: the page is gone).
  EXPECT_EQ(server.wait_for("closed").value("closed", 0), 1006);
}

// A header is one line of the handshake: a name that is not a token, or a value holding CR, LF or
// NUL, is refused before anything is sent.
TEST_F(WebsocketTest, HeaderNamesAndValuesAreChecked) {
  NodeServer plain({"ws"});
  const std::string url = "ws://127.0.0.1:" + std::to_string(plain.port()) + "/";
  struct Case {
    json headers;
    std::string error;
  };
  // json::array is spelled out for the list forms, because the JSON library turns a braced list of
  // string-first pairs into an object. A refused name is repeated in the error, whereas for a
  // refused value just the header's name is given.
  const std::vector<Case> cases = {
      {{{"X-A\r\nX-Injected", "1"}}, "invalid header name: X-A\r\nX-Injected"},
      {json::array({json::array({"X-A\nX-B: 2", "1"})}), "invalid header name: X-A\nX-B: 2"},
      {{{"Two Words", "1"}}, "invalid header name: Two Words"},
      {{{"X-Colon:", "1"}}, "invalid header name: X-Colon:"},
      {{{"", "1"}}, "invalid header name: "},
      {{{"X-A", "one\r\nX-Injected: 1"}}, "invalid header value for X-A"},
      {{{"X-A", std::string("nul\0here", 8)}}, "invalid header value for X-A"},
      {json::array({json::array({"X-A", 1})}), "invalid header"},
      {json::array({"X-A"}), "invalid header"},
      {"X-A: 1", "invalid headers"},
  };
  for (const auto& c : cases) {
    const uint32_t channel = h_.page().make_channel();
    auto got = call("connect", {{"url", url},
                                {"onMessage", json::parse(shell::headless::Page::channel_arg(channel))},
                                {"config", {{"headers", c.headers}}}});
    // Compares the whole text, so an error from a later step, such as a failed handshake, would
    // not pass for a refused header.
    EXPECT_EQ(got->error(), c.error) << c.headers.dump();
  }
  // A token with every special character it may hold is sent as it is.
  auto [rid, channel] = connect(url, {{"headers", {{"X-Test", "fine"}, {"!#$%&'*+-.^_`|~", "ok"}}}});
  ASSERT_NE(rid, 0u);
  // The reply shows that X-Test arrived intact beside the header with the unusual name.
  send_text(rid, "header");
  ASSERT_TRUE(wait_messages(channel, 1));
  EXPECT_EQ(messages(channel)[0], json({{"type", "Text"}, {"data", "fine"}}));
}

TEST_F(WebsocketTest, BadCertificatesAndBadInputAreRefused) {
  // Made for the right name, localhost, but not handed to the plugin in SetUp.
  auto other = test::make_test_cert(dir_.path() / "other", {"localhost"});
  NodeServer untrusted({"wss", other.cert.string(), other.key.string()});
  // Names elsewhere.test while the url asks for localhost.
  auto misnamed_cert = test::make_test_cert(dir_.path() / "misnamed", {"elsewhere.test"});
  NodeServer misnamed({"wss", misnamed_cert.cert.string(), misnamed_cert.key.string()});
  NodeServer plain({"ws"});

  struct Case {
    // Just the start of the error is compared, because the rest of a handshake failure is detail
    // that follows the fixed text.
    std::string url;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"wss://localhost:" + std::to_string(untrusted.port()), "tls handshake with localhost failed: "},
      {"wss://localhost:" + std::to_string(misnamed.port()), "tls handshake with localhost failed: "},
      // A plain server does not speak TLS.
      {"wss://127.0.0.1:" + std::to_string(plain.port()), "tls handshake with 127.0.0.1 failed: "},
      {"http://127.0.0.1:" + std::to_string(plain.port()), "unsupported url scheme: http"},
      {"file:///etc/passwd", "unsupported url scheme: file"},
      {"ws://user:pw@127.0.0.1:" + std::to_string(plain.port()), "invalid url: "},
      {"not a url", "invalid url: not a url"},
  };
  for (const auto& c : cases) {
    const uint32_t channel = h_.page().make_channel();
    auto got = call("connect", {{"url", c.url}, {"onMessage", json::parse(shell::headless::Page::channel_arg(channel))}});
    // rfind from position 0 can match at the very start alone, so this is a "starts with" test. A
    // call that succeeded has no such error and fails here.
    EXPECT_EQ(got->error().rfind(c.error_start, 0), 0u) << c.url << ": " << got->error();
  }
  // No connect succeeded in this test, so there is no connection behind any rid.
  EXPECT_EQ(call("send", {{"rid", 99}, {"message", {{"type", "Text"}, {"data", "x"}}}})->error(), "resource id 99 is invalid");
}

}  // namespace
}  // namespace qm::plugins::websocket
