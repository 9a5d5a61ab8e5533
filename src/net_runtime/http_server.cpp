/*
 * Runs an HTTP server as coroutines: one loop accepts connections, and each connection gets its
 * own coroutine that reads a header, hands it to `route` and repeats while the connection may be
 * kept. The table of open connections, guarded by a mutex, lets the accept loop and
 * `stop_accepting` find idle ones to close. Other threads change only atomic flags directly; work
 * on a stream is posted to that connection's strand.
 */
#include "net_runtime/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>

#include <array>

#include "core/log.h"
#include "core/panic.h"
#include "net_runtime/descriptors.h"

namespace qm::net {

namespace {

using error_code = boost::system::error_code;

// A connection closed with its request body unread swallows the rest this long.
constexpr auto kDrainTime = std::chrono::seconds(1);

// After running out of descriptors (or buffers) the loop rests this long before accepting again,
// so a flood that keeps the process at its limit never makes it spin.
constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(50);
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

// Completion handler of the spawned coroutines: the pointer is null after a normal end, and an
// escaped exception is reported here instead of being rethrown.
void report_task_failure(std::exception_ptr error) {
  if (error) report_panic(describe_exception(error));
}

// The view points into `head` and is valid only while that header lives unchanged; for a repeated
// field it shows the first value.
std::optional<std::string_view> header_field(const http::request_header<>& head, std::string_view name) {
  auto it = head.find(beast::string_view(name.data(), name.size()));
  if (it == head.end()) return std::nullopt;
  auto value = it->value();
  return std::string_view(value.data(), value.size());
}

std::vector<std::string_view> header_values(const http::request_header<>& head, http::field name) {
  std::vector<std::string_view> values;
  // Beast keeps fields of the same name next to each other, so the walk can stop at the first
  // other name.
  for (auto it = head.find(name); it != head.end() && it->name() == name; ++it)
    values.emplace_back(it->value().data(), it->value().size());
  return values;
}

HttpServer::HttpServer(asio::io_context& io, tcp::acceptor acceptor, std::string log_target, std::string log_prefix)
    : io_(io), acceptor_(std::move(acceptor)), log_target_(std::move(log_target)), log_prefix_(std::move(log_prefix)) {
  if (acceptor_.is_open()) set_close_on_exec(acceptor_.native_handle());
}

void HttpServer::start_accepting() {
  asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), report_task_failure);
}

void HttpServer::stop_accepting() {
  if (stopping_.exchange(true)) return;
  // Posted because the acceptor must not be used from two threads at once. The close aborts the
  // pending wait, which ends the accept loop.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->acceptor_.close(ignored);
  });
  std::lock_guard lock(open_mutex_);
  for (auto& [raw, weak] : open_) {
    auto conn = weak.lock();
    if (!conn) continue;
    asio::post(conn->stream.get_executor(), [conn] {
      // Checked again on the strand, since a request may have arrived after the post. A busy
      // connection is left to finish and closes when its loop sees `stopping_`.
      if (conn->idle) conn->stream.cancel();
    });
  }
}

std::size_t HttpServer::open_connections() {
  std::lock_guard lock(open_mutex_);
  return open_.size();
}

bool HttpServer::shed_oldest_idle() {
  std::shared_ptr<HttpConnection> oldest;
  {
    std::lock_guard lock(open_mutex_);
    for (auto& [raw, weak] : open_) {
      // Connections already marked are passed over, so repeated calls pick different ones.
      if (!raw->idle.load() || raw->shed.load()) continue;
      if (oldest && oldest->idle_since.load() <= raw->idle_since.load()) continue;
      if (auto conn = weak.lock()) oldest = std::move(conn);
    }
  }
  if (!oldest) return false;
  // Marked here rather than in the posted handler, so `make_room` counts the connection as gone
  // even before it closes.
  oldest->shed.store(true);
  asio::post(oldest->stream.get_executor(), [oldest] {
    if (oldest->idle) oldest->stream.cancel();
  });
  return true;
}

bool HttpServer::make_room() {
  size_t open = 0, shedding = 0;
  {
    std::lock_guard lock(open_mutex_);
    open = open_.size();
    for (auto& [raw, weak] : open_) shedding += raw->shed.load() ? 1 : 0;
  }
  // Connections already asked to close count as gone.
  const size_t kept = open - shedding;
  const size_t all = server_connections().load() - shedding;
  // The newcomer is not yet counted, hence the strict comparisons. With a maximum of 100, 100 open
  // and one shedding, 99 are kept and the newcomer fits. At the limit it gets in only if an idle
  // connection can be shed, so the number of open sockets may briefly exceed the limit.
  if (kept < max_connections() && all < connection_budget()) return true;
  return shed_oldest_idle();
}

asio::awaitable<void> HttpServer::accept_loop(std::shared_ptr<HttpServer> self) {
  while (!self->stopping_) {
    // A strand per connection keeps its handlers from running at the same time, even when several
    // threads run the context.
    auto accepted = co_await accept_connection(self->acceptor_, asio::make_strand(self->io_));
    if (self->stopping_) co_return;
    if (accepted.out_of_descriptors || accepted.error) {
      const auto& ec = accepted.error;
      if (ec == asio::error::operation_aborted) co_return;
      // A shortage of descriptors or buffers can pass, so the loop pauses and tries again; another
      // listener error ends it.
      if (ec && ec != asio::error::no_descriptors && ec != asio::error::no_buffer_space) {
        log::warn(self->log_target_, "{} listener stopped: {}", self->log_prefix_, ec.message());
        co_return;
      }
      if (accepted.out_of_descriptors) self->shed_oldest_idle();
      asio::steady_timer pause(co_await asio::this_coro::executor,
                               accepted.out_of_descriptors ? kOutOfDescriptorsPause : kAcceptRetryPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (!self->make_room()) {
      error_code ignored;
      accepted.socket.close(ignored);
      continue;
    }
    auto conn = std::make_shared<HttpConnection>(std::move(accepted.socket));
    {
      std::lock_guard lock(self->open_mutex_);
      // The table holds a weak pointer; the connection's coroutine is what keeps it alive.
      self->open_.emplace(conn.get(), conn);
    }
    ++server_connections();
    asio::co_spawn(conn->stream.get_executor(), connection(self, conn), report_task_failure);
  }
}

asio::awaitable<void> HttpServer::connection(std::shared_ptr<HttpServer> self, std::shared_ptr<HttpConnection> conn) {
  // Runs on a normal end and on an exception alike. Being a local, it is destroyed before the
  // coroutine's `conn` parameter, so the raw key leaves the table while the connection still
  // exists.
  struct Forget {
    HttpServer& server;
    HttpConnection* conn;
    ~Forget() {
      {
        std::lock_guard lock(server.open_mutex_);
        server.open_.erase(conn);
      }
      --server_connections();
    }
  } forget{*self, conn.get()};
  co_await self->serve_requests(*conn);
}

asio::awaitable<void> HttpServer::serve_requests(HttpConnection& conn) {
  // Shared by all requests of the connection, because a read may already hold the start of the
  // next request.
  beast::flat_buffer buffer;
  while (!stopping_) {
    Head head;
    head.header_limit(header_limit());
    head.body_limit(boost::none);  // judged once the route and the caller are known
    conn.stream.expires_after(read_timeout());
    // Stored before the idle flag is raised, so `shed_oldest_idle` does not judge the connection
    // by the time of its previous wait.
    conn.idle_since.store(now_ticks());
    conn.idle.store(true);
    auto [ec, n] = co_await http::async_read_header(conn.stream, buffer, head, use_tuple);
    conn.idle.store(false);
    conn.shed.store(false);  // a request came before the close: the connection is busy, not shed
    if (ec) {
      if (ec == http::error::header_limit) {
        conn.body_left = true;
        co_await refuse(conn, http::status::request_header_fields_too_large);
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // Only a malformed header gets an answer. A client that closed or stopped midway, a
        // timeout and a cancelled wait end the connection silently.
        conn.body_left = true;
        co_await refuse(conn, http::status::bad_request);
      }
      break;
    }
    if (!co_await route(conn, buffer, head)) break;
  }
  error_code ignored;
  // Ends only the sending side first: closing with unread input can reset the connection and cost
  // the client the response it has not read yet.
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (conn.body_left && conn.stream.socket().is_open()) {
    // Set once for the whole drain, so a client that keeps sending slowly cannot stretch it beyond
    // this time.
    conn.stream.expires_after(kDrainTime);
    std::array<char, 16 * 1024> scratch;
    for (;;) {
      auto [rec, rn] = co_await conn.stream.async_read_some(asio::buffer(scratch), use_tuple);
      if (rec) break;
    }
  }
  conn.stream.close();
}

asio::awaitable<bool> HttpServer::send(HttpConnection& conn, http::response<http::string_body> res, bool keep) {
  // An unread body rules out keeping the connection, since its bytes would be parsed as the next
  // request.
  res.keep_alive(keep && !stopping() && !conn.body_left);
  res.prepare_payload();
  conn.stream.expires_after(write_timeout());
  auto [ec, n] = co_await http::async_write(conn.stream, res, use_tuple);
  co_return !ec && res.keep_alive();
}

asio::awaitable<HttpServer::BodyRead> HttpServer::read_body(HttpConnection& conn, beast::flat_buffer& buffer,
                                                            http::request_parser<http::string_body>& parser) {
  // A request without a body is already complete after its header and skips straight to the end.
  if (!parser.is_done()) {
    auto expect = header_field(parser.get(), "expect");
    // Such a client may hold its body back until it sees the interim response, so that goes out
    // before the read.
    if (expect && beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      conn.stream.expires_after(write_timeout());
      auto [wec, wn] = co_await asio::async_write(conn.stream, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
      if (wec) co_return BodyRead::broken;
      // Gives the body its own deadline in place of the one set for writing the interim response.
      conn.stream.expires_after(read_timeout());
    }
    auto [ec, n] = co_await http::async_read(conn.stream, buffer, parser, use_tuple);
    // `body_left` is left as it was, so a body marked unread is still drained after the refusal.
    if (ec == http::error::body_limit) co_return BodyRead::too_large;
    if (ec) {
      conn.body_left = false;  // the stream is broken or timed out: nothing left to drain
      co_return BodyRead::broken;
    }
  }
  conn.body_left = false;
  // Stops the read deadline from running on while the request is handled; `send` sets its own
  // before writing.
  conn.stream.expires_never();
  co_return BodyRead::read;
}

}  // namespace qm::net
