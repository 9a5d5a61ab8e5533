// A small blocking HTTP client over loopback for the server tests, and a fake page that answers
// "mcp://request" on a thread of its own as the real page would through "mcp_respond".
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "mcp/commands.h"
#include "support/recording_page.h"

namespace qm::mcp::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;  // 0: the connection ended without an answer
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline tcp::socket connect(uint16_t port) {
  static asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return socket;
}

inline Reply read_reply(tcp::socket& socket, beast::flat_buffer& buffer) {
  Reply reply;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return reply;
  auto& res = parser.get();
  reply.status = res.result_int();
  for (const auto& f : res) reply.headers[lower(std::string(f.name_string()))] = std::string(f.value());
  reply.body = res.body();
  return reply;
}

// One request on an open connection (keep-alive), read to its answer.
inline Reply request_on(tcp::socket& socket, beast::flat_buffer& buffer, http::verb method, const HeaderList& headers,
                        const std::string& body = {}, const std::string& target = "/") {
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) req.insert(name, value);
  if (!body.empty() || method == http::verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  boost::system::error_code ec;
  http::write(socket, req, ec);
  if (ec) return {};
  return read_reply(socket, buffer);
}

inline Reply request(uint16_t port, http::verb method, const HeaderList& headers, const std::string& body = {},
                     const std::string& target = "/") {
  auto socket = connect(port);
  beast::flat_buffer buffer;
  return request_on(socket, buffer, method, headers, body, target);
}

// Writes raw bytes and reads whatever comes back until the server closes (or `limit` passes).
inline std::string raw_exchange(uint16_t port, const std::string& bytes,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto socket = connect(port);
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
  std::string got;
  char chunk[4096];
  for (;;) {
    size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    got.append(chunk, n);
    // A refusal is complete with its head: it has no body.
    if (got.find("\r\n\r\n") != std::string::npos && lower(got).find("content-length: 0\r\n") != std::string::npos) break;
  }
  return got;
}

// The page: answers each forwarded request on its own thread with what `answer` returns (none:
// never answers).
class FakePage : public qm::test::RecordingPage<McpState> {
 public:
  // A forwarded request as the page receives it.
  struct Request {
    std::string id;
    std::string text;  // the whole event payload
    nlohmann::json json() const { return nlohmann::json::parse(text); }
  };
  using Answer = std::function<std::optional<std::string>(const Request& request)>;

  FakePage() : RecordingPage("mcp://request") {}

  void set_answer(Answer answer) {
    set_respond([answer = std::move(answer)](McpState& state, const std::string& text) {
      // {"id":"<36 characters>",...: the id is read without parsing the whole payload.
      Request request{text.substr(7, 36), text};
      if (auto reply = answer(request)) mcp_respond(state, request.id, std::move(*reply));
    });
  }
};

}  // namespace qm::mcp::test
