// The serving loop the loopback HTTP servers share: accepting (with a pause after a transient
// failure such as running out of descriptors), one task per connection reading request headers
// under a time limit, the refusal of a header that cannot be read, closing a connection whose
// request body was left unread only after swallowing the rest for a moment (so the client reads the
// answer instead of a reset), and a stop that closes the listener and the idle connections while a
// busy one finishes its answer. A server derives from it and routes each request whose header has
// been read.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A task that ended by an exception is reported like any other panic.
void report_task_failure(std::exception_ptr error);

// A header field's value, if the request has it.
std::optional<std::string_view> header_field(const http::request_header<>& head, std::string_view name);
// Every value of a field the request carries on several lines, in order.
std::vector<std::string_view> header_values(const http::request_header<>& head, http::field name);

struct HttpConnection {
  explicit HttpConnection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Waiting for the next request, and since when (steady clock ticks); written on the connection's
  // strand, read by the accept loop when it must shed the oldest idle connection.
  std::atomic<bool> idle{false};
  std::atomic<std::int64_t> idle_since{0};
  std::atomic<bool> shed{false};  // chosen to be closed to make room
  bool body_left = false;  // the current request's body has not been read
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  using Head = http::request_parser<http::empty_body>;

  // `log_target` and `log_prefix` name the server in the log ("[mcp] listener stopped: ...").
  HttpServer(asio::io_context& io, tcp::acceptor acceptor, std::string log_target, std::string log_prefix);
  virtual ~HttpServer() = default;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 protected:
  // Starts the accept loop; each task holds the server alive while it runs.
  void start_accepting();
  // Closes the listener; idle connections close now, busy ones after their answer.
  void stop_accepting();
  bool stopping() const { return stopping_.load(); }
  asio::io_context& io() { return io_; }

  // The most connections this server keeps at once (all servers together also stay within
  // `connection_budget()`). A connection beyond it makes room by closing the oldest idle one, or is
  // closed at once when none is idle. The idle time of a kept-alive connection is `read_timeout()`.
  virtual std::size_t max_connections() const { return kDefaultMaxConnections; }
  static constexpr std::size_t kDefaultMaxConnections = 512;
  std::size_t open_connections();

  // Limits for reading a request header (and its body), and for writing an answer.
  virtual std::uint32_t header_limit() const = 0;
  virtual std::chrono::steady_clock::duration read_timeout() const = 0;
  virtual std::chrono::steady_clock::duration write_timeout() const = 0;
  // Handles one request whose header has been read; false closes the connection.
  virtual asio::awaitable<bool> route(HttpConnection& conn, beast::flat_buffer& buffer, Head& head) = 0;
  // Answers a header that could not be read (431 when too large, 400 when malformed); the
  // connection closes afterwards.
  virtual asio::awaitable<void> refuse(HttpConnection& conn, http::status status) = 0;

  // Writes an answer; the connection stays open only when `keep` asks for it, the server is not
  // stopping and no request body was left unread. True when the next request may follow.
  asio::awaitable<bool> send(HttpConnection& conn, http::response<http::string_body> res, bool keep);

  enum class BodyRead { read, too_large, broken };
  // Reads the rest of a request whose header has been read, within the parser's body limit,
  // answering "Expect: 100-continue" first. The deadline set before the header still runs: header
  // and body together get one time limit.
  asio::awaitable<BodyRead> read_body(HttpConnection& conn, beast::flat_buffer& buffer,
                                      http::request_parser<http::string_body>& parser);

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer> self);
  // Asks the oldest idle connection to close; false when none is idle.
  bool shed_oldest_idle();
  // Whether a new connection may be kept, making room when the limits are reached.
  bool make_room();
  static asio::awaitable<void> connection(std::shared_ptr<HttpServer> self, std::shared_ptr<HttpConnection> conn);
  asio::awaitable<void> serve_requests(HttpConnection& conn);

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::string log_target_;
  std::string log_prefix_;
  std::atomic<bool> stopping_{false};
  std::mutex open_mutex_;
  std::map<HttpConnection*, std::weak_ptr<HttpConnection>> open_;
};

}  // namespace qm::net
