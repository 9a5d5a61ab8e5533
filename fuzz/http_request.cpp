// An HTTP request as one of the three loopback servers reads it, through that server's own checks.
// The first byte picks the server ('m' the MCP server, 'p' the plugin bridge, anything else the
// home server); the rest is the request, delivered in two pieces as a socket would. Its header is
// read with the server's header limit and judged as the server judges it (origin, bearer token,
// transfer codings, protocol version and session of the MCP server; token and long-poll wait of the
// bridge; the home server's upgrade proof); its body is then read within the body limit and judged
// too (UTF-8, the initialize request, the bridge's request type and hello, the home challenge).
// The serving loops themselves are coroutines that need a live socket; what they decide with is
// here. Nothing may crash, leak or read out of bounds.
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home_server/auth.h"
#include "home_server/server.h"
#include "mcp/rules.h"
#include "mcp/server.h"
#include "net_runtime/http_server.h"
#include "plugins/bridge.h"
#include "records/value.h"

namespace http = boost::beast::http;

namespace {

const std::optional<std::string> kToken = std::string("0123456789abcdef0123456789abcdef");

// Offers the parser the bytes that have arrived, as Beast's read loops do: the first piece, then,
// when the parser needs more, both pieces. What it used is taken off `rest`. Stops once the header
// is read (`header_only`) or the whole message, on an error, or when no more bytes will come.
template <class Parser>
void feed(Parser& parser, std::string_view& rest, size_t arrived, bool header_only, boost::beast::error_code& ec) {
  arrived = std::min(arrived, rest.size());
  while (!(header_only ? parser.is_header_done() : parser.is_done())) {
    const size_t used = parser.put(boost::asio::buffer(rest.data(), arrived), ec);
    rest.remove_prefix(used);
    arrived -= used;
    if (ec && ec != http::error::need_more) return;
    ec = {};
    if (used == 0) {
      if (arrived == rest.size()) return;  // the peer has sent everything
      arrived = rest.size();
    }
  }
}

void judge_mcp_head(const http::request_header<>& head) {
  (void)qm::mcp::origin_allowed(qm::net::header_field(head, "origin"), "quillmoor", "localhost");
  (void)qm::mcp::bearer_matches(qm::net::header_field(head, "authorization"), kToken);
  (void)qm::mcp::protocol_version_accepted(qm::net::header_field(head, "mcp-protocol-version"));
  (void)qm::mcp::session_header(qm::net::header_field(head, "mcp-session-id"));
  (void)qm::mcp::header_text(qm::net::header_field(head, "last-event-id"));
  std::vector<std::string_view> codings;
  for (auto it = head.find(http::field::transfer_encoding); it != head.end() && it->name() == http::field::transfer_encoding; ++it)
    codings.emplace_back(it->value().data(), it->value().size());
  (void)qm::mcp::judge_transfer_encoding(codings);
}

void judge_mcp_body(std::string_view body) {
  if (!qm::mcp::is_utf8(body)) return;
  (void)qm::mcp::read_initialize_client(body);
  (void)qm::mcp::names_tool_call(body);
}

void judge_bridge_head(const http::request_header<>& head) {
  (void)qm::mcp::origin_allowed(qm::net::header_field(head, "origin"), "quillmoor", "localhost");
  (void)qm::plugins::plugin_token_matches(qm::net::header_field(head, "authorization"), kToken);
  (void)qm::mcp::header_text(qm::net::header_field(head, qm::plugins::kSessionHeader));
  std::string_view target(head.target().data(), head.target().size());
  if (const size_t mark = target.find('?'); mark != std::string_view::npos)
    (void)qm::plugins::long_poll_wait(target.substr(mark + 1));
}

void judge_bridge_body(std::string_view body) {
  if (!qm::mcp::is_utf8(body)) return;
  std::optional<qm::rec::Value> parsed;
  if (auto value = qm::rec::parse(body)) parsed = std::move(*value);
  if (qm::plugins::request_type(parsed) == "hello") (void)qm::plugins::read_hello(*parsed);
}

void judge_home_head(const http::request_header<>& head) {
  std::string_view target(head.target().data(), head.target().size());
  std::optional<std::string_view> query;
  if (const size_t mark = target.find('?'); mark != std::string_view::npos) query = target.substr(mark + 1);
  qm::home_server::NonceCache nonces;
  (void)qm::home_server::verify_query_proof(*kToken, query, 1'700'000'000'000, nonces);
  (void)qm::home_server::is_hello_only(query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const char server = static_cast<char>(data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The header alone first, as the serving loops read it: no body limit yet.
  qm::net::HttpServer::Head head;
  head.header_limit(server == 'm'   ? qm::mcp::kHeaderLimit
                    : server == 'p' ? 64 * 1024  // the bridge's header limit
                                    : 16 * 1024);  // the home server's
  head.body_limit(boost::none);
  boost::beast::error_code ec;
  feed(head, rest, rest.size() / 2, true, ec);
  if (ec || !head.is_header_done()) return 0;
  const auto& h = head.get();
  if (server == 'm') {
    judge_mcp_head(h);
  } else if (server == 'p') {
    judge_bridge_head(h);
  } else {
    judge_home_head(h);
    // The home server upgrades to a WebSocket and never reads a body; its messages are text.
    (void)qm::home_server::parse_challenge(rest);
    return 0;
  }
  const std::uint64_t body_limit = server == 'm' ? qm::mcp::kBodyLimit : qm::plugins::kBodyLimit;
  if (auto length = head.content_length(); length && *length > body_limit) return 0;

  http::request_parser<http::string_body> parser(std::move(head));
  parser.body_limit(body_limit);
  parser.eager(true);
  feed(parser, rest, rest.size(), false, ec);
  if (ec || !parser.is_done()) return 0;
  const std::string& body = parser.get().body();
  if (server == 'm') {
    judge_mcp_body(body);
  } else {
    judge_bridge_body(body);
  }
  return 0;
}
