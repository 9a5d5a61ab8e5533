// The page's HTTP client against a real loopback HTTPS server with a certificate made here.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/task_pool.h"
#include "local_ai_download/https_server.h"
#include "permissions/shell_acl.h"
#include "permissions/table.h"
#include "plugins/http/http.h"
#include "plugins/http/transfer.h"
#include "shell/fixture.h"
#include "support/eventually.h"
#include "support/process_counts.h"
#include "support/temp_dir.h"

namespace qm::plugins::http {
namespace {

using nlohmann::json;
using shell::headless::CallPtr;
using test::Content;
using test::HttpsServer;

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The established connections this machine holds to `port` on IPv4 (the client's ends), from
// /proc/net/tcp.
size_t connections_to(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = remote.find(':');
    if (state == "01" && colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = test::make_test_cert(dir_.path() / "tls", {"localhost"});
    server_ = std::make_unique<HttpsServer>(cert_);
    base_ = "https://127.0.0.1:" + std::to_string(server_->port());
  }

  // The application with the compiled access table, or with `allow` as the URL scope.
  void start(std::optional<std::vector<std::string>> allow = std::nullopt) {
    shell::Builder builder;
    Options options;
    options.cookie_file = dir_.path() / "data" / "cookies.txt";
    options.ca_file = cert_.cert.string();
    builder.plugin(make_plugin(options));
    if (allow) {
      shell::CommandScopes scopes;
      for (const auto& url : *allow) scopes.allow.push_back({{"url", url}});
      builder.acl([scopes](std::string_view, const shell::Caller&) { return std::optional(scopes); });
    } else {
      builder.acl(permissions::shell_acl(permissions::compiled_table()));
    }
    // Two commands of other kinds, to show they still answer while the client is flooded: a file
    // read on the blocking pool (as the task commands run) and an inline one.
    builder.invoke_handler([file = dir_.path() / "note.txt"](shell::Invoke& call) {
      if (call.name() == "quick") {
        call.resolver().resolve_json("1");
        return true;
      }
      if (call.name() != "read_note") return false;
      TaskPool::shared().submit([file, resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()))] {
        std::ifstream in(file);
        std::string text;
        std::getline(in, text);
        resolver->resolve_json(json(text).dump());
      });
      return true;
    });
    h_ = shell::testing::build(std::move(builder));
  }

  // The two other commands answer, and in time.
  void other_commands_answer() {
    {
      std::ofstream(dir_.path() / "note.txt") << "still here";
    }
    auto read = h_.page().invoke("read_note");
    auto quick = h_.page().invoke("quick");
    ASSERT_TRUE(h_.loop->pump_until([&] { return read->done && quick->done; }, std::chrono::seconds(60)));
    EXPECT_EQ(read->json(), "still here");
    EXPECT_EQ(quick->json(), 1);
  }

  // Whether `done` comes to hold within `limit`, polled while the main loop runs: for what happens
  // on other threads (the server's, the client's), which does not wake the loop.
  bool polled_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return test::eventually([&] {
      h_.loop->pump();
      return done();
    }, limit);
  }

  // Whether the server has received a request for `path`.
  bool server_heard(const std::string& path) {
    return polled_until([&] { return !server_->requests_for(path).empty(); });
  }

  CallPtr call(std::string_view command, const json& args) {
    auto c = h_.page().invoke("plugin:http|" + std::string(command), args.dump());
    EXPECT_TRUE(h_.wait(c)) << command;
    return c;
  }

  static json config(std::string url, json extra = json::object()) {
    json c = {{"url", std::move(url)}};
    c.update(extra);
    return {{"clientConfig", c}};
  }

  // fetch then fetch_send; the head's JSON or the failure text.
  json request(const json& args, std::string* error = nullptr) {
    auto fetched = call("fetch", args);
    if (!fetched->ok()) {
      if (error) *error = fetched->error();
      return nullptr;
    }
    auto head = call("fetch_send", {{"rid", fetched->json()}});
    if (!head->ok()) {
      if (error) *error = head->error();
      return nullptr;
    }
    return head->json();
  }

  std::string read_all(uint32_t rid) {
    std::string body;
    for (;;) {
      auto chunk = call("fetch_read_body", {{"rid", rid}});
      EXPECT_TRUE(chunk->ok()) << chunk->error();
      if (!chunk->ok() || chunk->body.empty()) return body;
      body += chunk->body;
    }
  }

  test::TempDir dir_;
  test::TestCert cert_;
  std::unique_ptr<HttpsServer> server_;
  std::string base_;
  shell::testing::Harness h_;
};

TEST_F(HttpTest, GetAnswersTheHeadThenTheBodyInChunks) {
  server_->serve_file("/hello", Content::text("hello world"), test::FileOptions().etag("\"v1\""));
  start();
  auto head = request(config(base_ + "/hello", {{"headers", {{"X-Test", "yes"}}}}));
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "OK");
  EXPECT_EQ(head["url"], base_ + "/hello");
  EXPECT_TRUE(std::find(head["headers"].begin(), head["headers"].end(), json({"etag", "\"v1\""})) != head["headers"].end());
  EXPECT_EQ(read_all(head["rid"]), "hello world");
  EXPECT_EQ(server_->requests_for("/hello").at(0).header("x-test"), "yes");
  // The body handle is gone once read to its end.
  EXPECT_EQ(call("fetch_read_body", {{"rid", head["rid"]}})->error(), "resource id " + head["rid"].dump() + " is invalid");
}

TEST_F(HttpTest, PostSendsTheRawBodyWithTheArgumentsInAHeader) {
  server_->answer("/post", 201);
  start();
  std::string bytes("\x00\x01\xff binary", 10);
  const json args = config(base_ + "/post", {{"method", "post"}, {"headers", {{"Content-Type", "application/octet-stream"}}}});
  auto fetched = h_.page().invoke_raw("plugin:http|fetch", bytes, {{"x-qm-args", percent_encode(args.dump())}});
  ASSERT_TRUE(h_.wait(fetched));
  ASSERT_TRUE(fetched->ok()) << fetched->error();
  auto head = call("fetch_send", {{"rid", fetched->json()}});
  ASSERT_TRUE(head->ok()) << head->error();
  EXPECT_EQ(head->json()["status"], 201);
  auto recorded = server_->requests_for("/post").at(0);
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.body, bytes);
  EXPECT_EQ(recorded.header("content-type"), "application/octet-stream");
  EXPECT_FALSE(recorded.header("expect"));
}

TEST_F(HttpTest, StreamsTwoHundredMebibytesWithFlatMemory) {
  const uint64_t size = 200ull << 20;
  Content content = Content::pattern(size, 7);
  server_->serve_file("/big", content);
  start();
  auto head = request(config(base_ + "/big"));
  ASSERT_TRUE(head.is_object());
  const long before = test::rss_kib();
  long peak = before;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  uint64_t total = 0;
  for (;;) {
    auto chunk = call("fetch_read_body", {{"rid", head["rid"]}});
    ASSERT_TRUE(chunk->ok()) << chunk->error();
    if (chunk->body.empty()) break;
    EXPECT_LE(chunk->body.size(), 1u << 20);
    EVP_DigestUpdate(md, chunk->body.data(), chunk->body.size());
    total += chunk->body.size();
    peak = std::max(peak, test::rss_kib());
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md, digest, &length);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned char b : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  EXPECT_EQ(total, size);
  EXPECT_EQ(hex, content.sha256());
  EXPECT_LT(peak - before, 64 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyIntoTheScope) {
  const std::string port = std::to_string(server_->port());
  server_->redirect("/ok/start", "/ok/next");
  server_->redirect("/ok/next", "/ok/end", 308);
  server_->serve_file("/ok/end", Content::text("done"));
  server_->redirect("/ok/away", "/secret");
  server_->serve_file("/secret", Content::text("secret"));
  server_->redirect("/ok/elsewhere", "file:///etc/passwd");
  start(std::vector<std::string>{"https://127.0.0.1:" + port + "/ok/*"});

  auto head = request(config(base_ + "/ok/start"));
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["url"], base_ + "/ok/end");
  EXPECT_EQ(read_all(head["rid"]), "done");

  std::string error;
  EXPECT_TRUE(request(config(base_ + "/ok/away"), &error).is_null());
  EXPECT_EQ(error, "url not allowed on the configured scope: " + base_ + "/secret");
  EXPECT_TRUE(server_->requests_for("/secret").empty());
  EXPECT_TRUE(request(config(base_ + "/ok/elsewhere"), &error).is_null());
  EXPECT_EQ(error, "url not allowed on the configured scope: file:///etc/passwd");

  // A limit of redirects: none hands the redirect itself to the page; one too few fails.
  head = request(config(base_ + "/ok/start", {{"maxRedirections", 0}}));
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["status"], 302);
  EXPECT_TRUE(request(config(base_ + "/ok/start", {{"maxRedirections", 1}}), &error).is_null());
  EXPECT_EQ(error, "error following redirect for url (" + base_ + "/ok/end): too many redirects");
}

TEST_F(HttpTest, LastingCookiesAreKeptAcrossARestartBySiteAndPath) {
  server_->answer("/set", 200,
                  {{"Set-Cookie", "lasting=1; Max-Age=3600; Path=/"},
                   {"Set-Cookie", "session=2; Path=/"},
                   {"Set-Cookie", "narrow=3; Max-Age=3600; Path=/only"},
                   {"Set-Cookie", "gone=4; Max-Age=0; Path=/"}});
  server_->answer("/check", 200);
  server_->answer("/only/check", 200);
  start();
  auto head = request(config(base_ + "/set"));
  ASSERT_TRUE(head.is_object());
  ASSERT_TRUE(request(config(base_ + "/check")).is_object());
  const auto both = server_->requests_for("/check").at(0).header("cookie").value_or("");
  EXPECT_NE(both.find("lasting=1"), std::string::npos);
  EXPECT_NE(both.find("session=2"), std::string::npos);
  EXPECT_EQ(both.find("gone=4"), std::string::npos);
  h_ = {};  // the application ends

  start();
  ASSERT_TRUE(request(config(base_ + "/check")).is_object());
  ASSERT_TRUE(request(config(base_ + "/only/check")).is_object());
  EXPECT_EQ(server_->requests_for("/check").at(1).header("cookie"), "lasting=1");
  const auto narrow = server_->requests_for("/only/check").at(0).header("cookie").value_or("");
  EXPECT_NE(narrow.find("narrow=3"), std::string::npos);
  EXPECT_NE(narrow.find("lasting=1"), std::string::npos);
  // Another site gets none of them.
  server_->answer("/other", 200);
  ASSERT_TRUE(request(config("https://localhost:" + std::to_string(server_->port()) + "/other")).is_object());
  EXPECT_FALSE(server_->requests_for("/other").at(0).header("cookie"));
}

// The application can end while a response's body is still coming: the cookies its head set, and
// those of a redirect that led to it, are on disk by the time the page has the head.
TEST_F(HttpTest, CookiesOfAResponseStillComingAreKeptWhenTheApplicationEnds) {
  server_->route("/set-slowly", [](const test::RecordedRequest&, test::Connection& conn) {
    conn.write("HTTP/1.1 200 OK\r\nSet-Cookie: lasting=1; Max-Age=3600; Path=/\r\nContent-Length: 10\r\n\r\nabc");
    conn.stall(std::chrono::seconds(60));
  });
  server_->route("/set-and-move", [](const test::RecordedRequest&, test::Connection& conn) {
    conn.write("HTTP/1.1 302 Found\r\nSet-Cookie: moved=2; Max-Age=3600; Path=/\r\nLocation: /slowly\r\n"
               "Content-Length: 0\r\n\r\n");
  });
  server_->route("/slowly", [](const test::RecordedRequest&, test::Connection& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    conn.stall(std::chrono::seconds(60));
  });
  server_->answer("/check", 200);
  start();
  ASSERT_TRUE(request(config(base_ + "/set-slowly")).is_object());
  ASSERT_TRUE(request(config(base_ + "/set-and-move")).is_object());
  h_ = {};  // the application ends mid-body

  start();
  ASSERT_TRUE(request(config(base_ + "/check")).is_object());
  const auto cookies = server_->requests_for("/check").at(0).header("cookie").value_or("");
  EXPECT_NE(cookies.find("lasting=1"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("moved=2"), std::string::npos) << cookies;
}

TEST_F(HttpTest, CancelStopsARequestWaitingForItsHeadAndABodyMidway) {
  server_->route("/silent", [](const test::RecordedRequest&, test::Connection& conn) { conn.stall(std::chrono::seconds(60)); });
  server_->serve_file("/big", Content::pattern(64 << 20));
  start();

  auto fetched = call("fetch", config(base_ + "/silent"));
  ASSERT_TRUE(fetched->ok());
  auto send = h_.page().invoke("plugin:http|fetch_send", json({{"rid", fetched->json()}}).dump());
  ASSERT_TRUE(server_heard("/silent"));
  EXPECT_TRUE(call("fetch_cancel", {{"rid", fetched->json()}})->ok());
  ASSERT_TRUE(h_.wait(send));
  EXPECT_EQ(send->error(), "request cancelled");

  auto head = request(config(base_ + "/big"));
  ASSERT_TRUE(head.is_object());
  auto chunk = call("fetch_read_body", {{"rid", head["rid"]}});
  ASSERT_TRUE(chunk->ok());
  EXPECT_FALSE(chunk->body.empty());
  EXPECT_TRUE(call("fetch_cancel_body", {{"rid", head["rid"]}})->ok());
  EXPECT_EQ(call("fetch_read_body", {{"rid", head["rid"]}})->error(),
            "resource id " + head["rid"].dump() + " is invalid");
  EXPECT_EQ(h_.app->resources().count(), 0u);
}

// The client's connection is close-on-exec (libcurl's own sockets are not), so no program started
// meanwhile holds it: checked on the open connection while the server holds the answer back.
TEST_F(HttpTest, TheClientsConnectionIsCloseOnExec) {
  server_->route("/silent", [](const test::RecordedRequest&, test::Connection& conn) { conn.stall(std::chrono::seconds(60)); });
  start();
  auto fetched = call("fetch", config(base_ + "/silent"));
  ASSERT_TRUE(fetched->ok());
  auto send = h_.page().invoke("plugin:http|fetch_send", json({{"rid", fetched->json()}}).dump());
  ASSERT_TRUE(server_heard("/silent"));

  // The client's end is the socket whose peer is the server's port.
  int client_ends = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != server_->port()) continue;
    ++client_ends;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(client_ends, 1);

  EXPECT_TRUE(call("fetch_cancel", {{"rid", fetched->json()}})->ok());
  ASSERT_TRUE(h_.wait(send));
}

TEST_F(HttpTest, BadInputIsRefusedWithAClearMessage) {
  const std::string port = std::to_string(server_->port());
  server_->route("/huge-head", [](const test::RecordedRequest&, test::Connection& conn) {
    conn.write(HttpsServer::head(200, {{"X-Huge", std::string(400 * 1024, 'a')}, {"Content-Length", "0"}}));
  });
  start(std::vector<std::string>{"https://127.0.0.1:*", "http://127.0.0.1:*"});

  struct Case {
    json args;
    std::string error;
  };
  const std::string huge(70 * 1024, 'h');
  const std::vector<Case> cases = {
      {config("https://user:secret@127.0.0.1:" + port + "/"),
       "url not allowed on the configured scope: https://user:secret@127.0.0.1:" + port + "/"},
      {config("https://127.0.0.1.evil.test:" + port + "/"),
       "url not allowed on the configured scope: https://127.0.0.1.evil.test:" + port + "/"},
      {config("https://xn--27-0-0-1-xyz.test/"), "url not allowed on the configured scope: https://xn--27-0-0-1-xyz.test/"},
      {config("file:///etc/passwd"), "url not allowed on the configured scope: file:///etc/passwd"},
      {config(base_ + "/", {{"headers", {{"X-Big", huge}}}}), "request headers are too large"},
      {config(base_ + "/", {{"headers", {{"X-Bad", "a\r\nInjected: 1"}}}}), "invalid header value for X-Bad"},
      {config(base_ + "/", {{"method", "GET /x"}}), "invalid http method"},
      {json::object(), "missing field `clientConfig`"},
      {config(base_ + "/", {{"connectTimeout", 1e300}}),
       "argument `connectTimeout` must be a number of milliseconds from 0 to 2147483647"},
      {config(base_ + "/", {{"connectTimeout", -1}}),
       "argument `connectTimeout` must be a number of milliseconds from 0 to 2147483647"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_TRUE(request(c.args, &error).is_null()) << c.args.dump().substr(0, 200);
    EXPECT_EQ(error, c.error);
  }

  std::string error;
  EXPECT_TRUE(request(config(base_ + "/huge-head"), &error).is_null());
  EXPECT_EQ(error.rfind("error sending request for url (" + base_ + "/huge-head): ", 0), 0u) << error;

  // A server that accepts the connection and never answers: the connect timeout ends the wait.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(request(config("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/",
                             {{"connectTimeout", 300}}),
                      &error)
                  .is_null());
  EXPECT_EQ(error.rfind("error sending request for url (https://127.0.0.1:", 0), 0u) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}


// A page that opens requests by the thousand against a server that never answers: they wait on the
// client's one event loop (no thread each), the page's cap refuses the rest with a clear message,
// other commands keep answering, and everything is given back once the server lets go.
TEST_F(HttpTest, AFloodOfHangingRequestsIsBoundedAndRecovers) {
  boost::asio::io_context io;
  auto silent = std::make_unique<boost::asio::ip::tcp::acceptor>(io);
  const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
  silent->open(loopback.protocol());
  silent->bind(loopback);
  silent->listen(4096);  // connections complete in the backlog and are never read
  const std::string url = "http://127.0.0.1:" + std::to_string(silent->local_endpoint().port()) + "/hang";
  start(std::vector<std::string>{"http://127.0.0.1:*", base_ + "/*"});
  // The client's loop exists once one request has run.
  server_->answer("/warm", 204);
  auto warm = request(config(base_ + "/warm"));
  ASSERT_TRUE(warm.is_object());
  EXPECT_EQ(read_all(warm["rid"]), "");

  const size_t threads_before = test::thread_count();
  const size_t descriptors_before = test::open_descriptors();
  constexpr size_t kFetches = 3000;
  std::vector<CallPtr> fetched;
  for (size_t i = 0; i < kFetches; ++i) fetched.push_back(h_.page().invoke("plugin:http|fetch", config(url).dump()));
  ASSERT_TRUE(h_.loop->pump_until([&] { return std::all_of(fetched.begin(), fetched.end(), [](auto& c) { return c->done; }); },
                                  std::chrono::seconds(120)));
  std::vector<CallPtr> sends;
  size_t refused = 0;
  for (const auto& f : fetched) {
    if (f->ok()) {
      sends.push_back(h_.page().invoke("plugin:http|fetch_send", json({{"rid", f->json()}}).dump()));
      continue;
    }
    ++refused;
    EXPECT_EQ(f->error(), "too many open requests: a page may hold " + std::to_string(kMaxOpenRequests) +
                              " at once, read or cancel some first");
  }
  EXPECT_EQ(sends.size(), kMaxOpenRequests);
  EXPECT_EQ(refused, kFetches - kMaxOpenRequests);

  // Every admitted request is connected and waiting for its head. (Counted by the connections
  // themselves: a descriptor held before the flood, a kept connection, may close meanwhile.)
  const uint16_t silent_port = silent->local_endpoint().port();
  ASSERT_TRUE(polled_until([&] { return connections_to(silent_port) >= kMaxOpenRequests; }, std::chrono::seconds(120)))
      << connections_to(silent_port);
  size_t peak_threads = test::thread_count();
  other_commands_answer();
  peak_threads = std::max(peak_threads, test::thread_count());
  const size_t peak_descriptors = test::open_descriptors();
  // The pool's read may have started a worker; the requests themselves none.
  EXPECT_LE(peak_threads, threads_before + 2) << "threads grew with the requests";
  EXPECT_LE(peak_descriptors, descriptors_before + kMaxOpenRequests + 16);
  std::printf("flood: %zu requests admitted, %zu refused; threads %zu -> %zu, descriptors %zu -> %zu\n",
              sends.size(), refused, threads_before, peak_threads, descriptors_before, peak_descriptors);

  // The server lets go: every waiting request fails, its handle goes, and the page may open more.
  silent.reset();
  ASSERT_TRUE(h_.loop->pump_until([&] { return std::all_of(sends.begin(), sends.end(), [](auto& c) { return c->done; }); },
                                  std::chrono::seconds(120)));
  for (const auto& send : sends) EXPECT_EQ(send->error().rfind("error sending request for url (" + url + "): ", 0), 0u) << send->error();
  EXPECT_EQ(h_.app->resources().count(), 0u);
  server_->serve_file("/after", Content::text("recovered"));
  auto head = request(config(base_ + "/after"));
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(read_all(head["rid"]), "recovered");
  other_commands_answer();
}

// Responses the page leaves unread: each buffers up to its own limit, and all together no more
// than the budget (each may still take one receive buffer so that a page reading one of them is
// never stalled); reading them later gives every byte.
TEST_F(HttpTest, UnreadResponsesTogetherStayWithinTheBudget) {
  constexpr size_t kResponses = 150;
  const Content content = Content::pattern(2 << 20, 3);
  server_->serve_file("/body", content);
  start();
  const long rss_before = test::rss_kib();
  std::vector<uint32_t> bodies;
  for (size_t i = 0; i < kResponses; ++i) {
    auto head = request(config(base_ + "/body"));
    ASSERT_TRUE(head.is_object());
    bodies.push_back(head["rid"]);
  }
  const size_t allowed = kBufferBudget + kResponses * (64 << 10);
  // The bodies come in until the budget is full.
  size_t peak = 0;
  ASSERT_TRUE(polled_until([&] {
    peak = std::max(peak, Transfer::buffered_total());
    return peak >= kBufferBudget;
  }, std::chrono::seconds(120)));
  const long rss_unread = test::rss_kib();
  for (const auto rid : bodies) {
    std::string body;
    for (;;) {
      peak = std::max(peak, Transfer::buffered_total());
      auto chunk = call("fetch_read_body", {{"rid", rid}});
      ASSERT_TRUE(chunk->ok()) << chunk->error();
      if (chunk->body.empty()) break;
      body += chunk->body;
    }
    ASSERT_EQ(body.size(), content.size);
    EXPECT_TRUE(body == content.all());
  }
  EXPECT_LE(peak, allowed);
  EXPECT_EQ(Transfer::buffered_total(), 0u);
  std::printf("unread bodies: peak buffered %zu KiB (budget %zu KiB); resident memory %ld -> %ld KiB with all unread\n",
              peak >> 10, kBufferBudget >> 10, rss_before, rss_unread);
}

// The page cancels a request before anything of it has come back: it ends, the server's answer never
// reaches the page, and the request no longer counts as open.
TEST_F(HttpTest, ACancelRightAfterFetchEndsTheRequest) {
  server_->route("/slow", [](const test::RecordedRequest&, test::Connection& conn) { conn.stall(std::chrono::seconds(60)); });
  start();
  for (size_t i = 0; i < kMaxOpenRequests + 8; ++i) {
    auto fetched = call("fetch", config(base_ + "/slow"));
    ASSERT_TRUE(fetched->ok()) << i << ": " << fetched->error();
    EXPECT_TRUE(call("fetch_cancel", {{"rid", fetched->json()}})->ok());
    auto send = call("fetch_send", {{"rid", fetched->json()}});
    EXPECT_EQ(send->error(), "resource id " + fetched->json().dump() + " is invalid");
  }
  EXPECT_EQ(h_.app->resources().count(), 0u);
}

// HTTP lets a header hold any byte beyond ASCII; the page gets each as its ISO-8859-1 character,
// while a redirect is followed to the bytes the server sent.
TEST_F(HttpTest, HeaderBytesBeyondAsciiReachThePageAsLatin1) {
  server_->route("/latin1", [](const test::RecordedRequest&, test::Connection& conn) {
    conn.write("HTTP/1.1 200 Gr\xfc\xdf" "e\r\nX-Name: caf\xe9 \xff\r\nContent-Length: 2\r\n\r\nok");
  });
  server_->route("/moved", [](const test::RecordedRequest&, test::Connection& conn) {
    conn.write("HTTP/1.1 302 Found\r\nLocation: /caf\xc3\xa9\r\nContent-Length: 0\r\n\r\n");
  });
  server_->serve_file("/caf%c3%a9", Content::text("moved"));
  start();
  auto head = request(config(base_ + "/latin1"));
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["statusText"], "Gr\u00fc\u00dfe");
  EXPECT_TRUE(std::find(head["headers"].begin(), head["headers"].end(), json({"x-name", "caf\u00e9 \u00ff"})) !=
              head["headers"].end())
      << head["headers"].dump();
  EXPECT_EQ(read_all(head["rid"]), "ok");

  head = request(config(base_ + "/moved"));
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["url"], base_ + "/caf%c3%a9") << head.dump();
  EXPECT_EQ(read_all(head["rid"]), "moved");
}

}  // namespace
}  // namespace qm::plugins::http
