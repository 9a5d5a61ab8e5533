// Requests to a running loopback server (the MCP server, or the plugin bridge when built with
// QM_FUZZ_PLUGIN_BRIDGE) through its whole serving loop: each input is sent on a fresh connection
// ("@T" in it stands for the server's token), the sending side is then closed and the answer read
// until the server closes or falls silent. The page answers every forwarded request at once with a
// fixed result. The server must neither crash, leak, corrupt memory nor stop answering: after each
// input a plain request still gets its answer, or a refusal for lack of room.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "net_runtime/runtime.h"
#ifdef QM_FUZZ_PLUGIN_BRIDGE
#include "plugins/bridge.h"
#include "plugins/commands.h"
#else
#include "mcp/commands.h"
#include "mcp/state.h"
#endif

namespace {

#ifdef QM_FUZZ_PLUGIN_BRIDGE
using State = qm::plugins::PluginBridgeState;
using Host = qm::plugins::PluginHost;
constexpr std::string_view kRequestEvent = qm::plugins::kRequestEvent;
void respond(State& state, const std::string& id) { qm::plugins::plugin_bridge_respond(state, id, R"({"ok":true})"); }
std::shared_ptr<State> create(Host host) { return std::make_shared<State>(std::move(host)); }
auto start(State& state) {
  (void)qm::plugins::plugin_bridge_configure(state, true);  // chunked uploads on, as the page may switch them
  return qm::plugins::plugin_bridge_start(state);
}
#else
using State = qm::mcp::McpState;
using Host = qm::mcp::McpHost;
constexpr std::string_view kRequestEvent = "mcp://request";
void respond(State& state, const std::string& id) {
  qm::mcp::mcp_respond(state, id, R"({"jsonrpc":"2.0","id":1,"result":{}})");
}
std::shared_ptr<State> create(Host host) { return State::create(std::move(host)); }
auto start(State& state) { return qm::mcp::mcp_server_start(state); }
#endif

struct Running {
  std::unique_ptr<qm::net::Runtime> runtime;
  std::shared_ptr<State> state;
  std::uint16_t port = 0;
  std::string token;
};

Running& server() {
  static Running* running = [] {
    auto* r = new Running;
    r->runtime = std::make_unique<qm::net::Runtime>(qm::net::Runtime::Options{"server-fuzz", 2});
    Host host;
    auto* weak = new std::weak_ptr<State>();
    host.emit = [weak](std::string_view event, std::string json) -> qm::Status {
      // {"id":"<36 characters>",...: the forwarded request's id.
      if (event == kRequestEvent && json.rfind(R"({"id":")", 0) == 0 && json.size() > 43) {
        if (auto state = weak->lock()) respond(*state, json.substr(7, 36));
      }
      return qm::ok();
    };
#ifndef QM_FUZZ_PLUGIN_BRIDGE
    char pattern[] = "/tmp/qm-mcp-fuzz-XXXXXX";
    const std::filesystem::path config = ::mkdtemp(pattern);
    host.config_dir = [config]() -> qm::Result<std::filesystem::path> { return config; };
    host.timings.keep_alive = std::chrono::milliseconds(500);
#endif
    host.runtime = r->runtime.get();
    host.page_scheme = "quillmoor-app";
    host.timings.read_timeout = std::chrono::milliseconds(2000);
    host.timings.write_timeout = std::chrono::milliseconds(2000);
    host.timings.reply_timeout = std::chrono::milliseconds(2000);
    r->state = create(std::move(host));
    *weak = r->state;
    auto info = start(*r->state);
    if (!info || !info->port || !info->token) {
      std::fprintf(stderr, "the server did not start\n");
      std::abort();
    }
    r->port = *info->port;
    r->token = *info->token;
    return r;
  }();
  return *running;
}

// Sends `request`, closes the sending side and reads until the server closes or is silent for
// `quiet_ms`. The answer's bytes; `closed` tells whether the server closed the connection.
std::string exchange(std::uint16_t port, std::string_view request, int quiet_ms, bool* closed = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    pollfd wait{fd, POLLIN, 0};
    while (::poll(&wait, 1, quiet_ms) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// Every `mark` in `text` replaced by `value`.
void substitute(std::string& text, std::string_view mark, const std::string& value) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
    text.replace(at, mark.size(), value);
}

#ifdef QM_FUZZ_PLUGIN_BRIDGE
// A fresh session of the bridge, from the answer to a hello ("" when none came).
std::string new_session(const Running& running) {
  const std::string body = R"({"type":"hello","plugin":{"name":"fuzz"}})";
  const std::string hello = "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + running.token +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string answer = exchange(running.port, hello, 5000);
  const std::string header = std::string(qm::plugins::kSessionHeader) + ": ";
  const size_t at = answer.find(header);
  if (at == std::string::npos) return {};
  const size_t start = at + header.size();
  return answer.substr(start, answer.find('\r', start) - start);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  Running& running = server();
  std::string request(reinterpret_cast<const char*>(data), size);
  substitute(request, "@T", running.token);
#ifdef QM_FUZZ_PLUGIN_BRIDGE
  // "@S" stands for a session that has just said hello.
  if (request.find("@S") != std::string::npos) substitute(request, "@S", new_session(running));
#endif
  (void)exchange(running.port, request, 200);

  // The server still answers (asked again, briefly, should a loaded machine delay it). A
  // connection closed without a word is the server at its connection limit (long polls and event
  // streams of inputs whose client has gone hold theirs for a while): alive, and not a fault.
  const std::string probe = "DELETE /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool closed = false;
    answer = exchange(running.port, probe, 2500, &closed);
    if (answer.rfind("HTTP/1.1 404", 0) == 0 || (closed && answer.empty())) return 0;
  }
  std::fprintf(stderr, "the server stopped answering (%zu bytes: %.200s)\n", answer.size(), answer.c_str());
  std::abort();
}
