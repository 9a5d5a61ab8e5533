/*
 * Accepts TCP connections, takes them through a WebSocket upgrade and runs each one as a relay
 * client. The accept loop takes an unadmitted slot and spawns serve, which reads one HTTP header,
 * judges the query and promotes the slot; session then registers the client and races a reader, a
 * watchdog and a writer. Texts pass from the reader to the relay, which fills client queues that
 * the writers empty. A stop closes the acceptor, while an open session ends once its client leaves
 * the tables and its queue closes. A listener is bound first and accepts nothing until
 * home_server_serve starts it.
 */
#include "home_server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <exception>

#include "core/log.h"
#include "core/panic.h"
#include "home_server/limits.h"
#include "net_runtime/descriptors.h"
#include "net_runtime/runtime.h"

namespace qm::home_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Operations return their error code in a tuple instead of throwing, so a failed read or a
// cancelled timer is an ordinary result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

using Socket = websocket::stream<beast::tcp_stream>;

// What the accept loop hands to a connection.
struct Peer {
  tcp::endpoint remote;
  std::shared_ptr<ConnectionAdmission> admission;
};

void report_failure(std::exception_ptr error) {
  if (error) report_panic(describe_exception(error));
}

// Here a single peer gave up before it was accepted. The listener still works, so the loop goes on
// without the pause.
bool dropped_accept_error(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// Every answer but 101 ends the connection.
http::response<http::empty_body> refusal(http::status status, unsigned version) {
  http::response<http::empty_body> res{status, version};
  res.set(http::field::connection, "close");
  res.content_length(0);
  return res;
}

// Unregisters the client however its connection ends (also when the task is destroyed).
struct ClientGuard {
  // Keeps the tables alive until the destructor has run, whatever else has been released by then.
  std::shared_ptr<RelayShared> shared;
  std::uint64_t id;
  ~ClientGuard() {
    guard_entry([&] { unregister_client(*shared, id); });
  }
};

}  // namespace

namespace detail {

class HomeListener : public std::enable_shared_from_this<HomeListener> {
 public:
  HomeListener(std::shared_ptr<HomeServerState> state, tcp::acceptor acceptor)
      : state_(std::move(state)), acceptor_(std::move(acceptor)) {
    // A program started by this process would otherwise inherit the listening socket and could
    // keep the port taken.
    if (acceptor_.is_open()) net::set_close_on_exec(acceptor_.native_handle());
  }

  void start();
  void shutdown();

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<HomeListener> self, AdmissionLimits limits);
  static asio::awaitable<void> serve(std::shared_ptr<HomeListener> self, tcp::socket socket, Peer peer,
                                     SteadyClock::time_point deadline);
  asio::awaitable<void> session(Socket& ws, const Peer& peer, bool hello_only, std::optional<std::string> token);

  std::shared_ptr<HomeServerState> state_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
};

void HomeListener::start() {
  asio::co_spawn(acceptor_.get_executor(),
                 accept_loop(shared_from_this(), new_admission_limits(state_->options().timings.admission_deadline)),
                 [](std::exception_ptr error) {
                   if (!error) return;
                   log::warn(kLogTarget, "[home-server] listener stopped: {}", describe_exception(error).message);
                 });
}

void HomeListener::shutdown() {
  if (stopping_.exchange(true)) return;
  // The acceptor may not be used from two threads at once, so it is closed on its own executor,
  // and the captured pointer keeps the listener alive until then. The flag is set first, so the
  // loop sees it when its accept is aborted.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->acceptor_.close(ignored);
  });
}

asio::awaitable<void> HomeListener::accept_loop(std::shared_ptr<HomeListener> self, AdmissionLimits limits) {
  auto& io = self->state_->runtime().context();
  const HomeTimings& t = self->state_->options().timings;
  for (;;) {
    if (self->stopping_) co_return;
    // Each connection gets its own strand, so its reader, watchdog and writer can share local
    // variables without locks.
    auto accepted = co_await net::accept_connection(self->acceptor_, asio::make_strand(io));
    const error_code ec = accepted.error;
    if (ec || accepted.out_of_descriptors) {
      if (self->stopping_ || ec == asio::error::operation_aborted) co_return;
      if (dropped_accept_error(ec)) continue;
      if (ec) log::warn(kLogTarget, "[home-server] accept failed: {}", ec.message());
      // Out of descriptors: the waiting connection was closed; rest a moment, never for good.
      asio::steady_timer pause(co_await asio::this_coro::executor, t.accept_retry);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    tcp::socket socket = std::move(accepted.socket);
    error_code rec;
    tcp::endpoint remote = socket.remote_endpoint(rec);
    // The peer may already have gone. Without an address it cannot be counted, and the socket
    // closes as it leaves scope.
    if (rec) continue;
    auto slot = admit_connection(limits.unadmitted, remote.address());
    if (!slot) {
      // No answer at all: a flood costs the server as little as possible.
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto admission = std::make_shared<ConnectionAdmission>(std::move(*slot), limits.admitted, remote.address());
    auto deadline = SteadyClock::now() + limits.deadline;
    // Taken out beforehand because the next call also moves the socket, and the order in which
    // arguments are evaluated is not fixed.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(self, std::move(socket), Peer{remote, std::move(admission)}, deadline),
                   report_failure);
  }
}

// Static, with its owners passed by value: the coroutine frame keeps the listener alive across
// suspensions. It also holds the admission through peer, so the slot goes back whichever way the
// coroutine ends.
asio::awaitable<void> HomeListener::serve(std::shared_ptr<HomeListener> self, tcp::socket socket, Peer peer,
                                          SteadyClock::time_point deadline) {
  HomeServerState& state = *self->state_;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);

  // The only read before the upgrade; it may not run past the admission deadline.
  ReadAllowance allowance = admission_deadline_check(*peer.admission, deadline, SteadyClock::now());
  if (allowance.expired) co_return;
  if (allowance.until) stream.expires_at(*allowance.until);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  if (ec) {
    // Besides a timeout, only malformed HTTP is singled out, by comparing error categories;
    // bad_method merely supplies the category. Network errors, a plain disconnect and a cut-off
    // header end without an answer.
    if (ec == beast::error::timeout) {
      log::debug(kLogTarget, "[home-server] {}: {}", peer.remote.address().to_string(), kDeadlineMessage);
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      // Replaces the admission deadline, which may be almost used up, so the answer gets a full
      // send timeout.
      stream.expires_after(state.options().timings.send_timeout);
      co_await http::async_write(stream, refusal(http::status::bad_request, 11), use_tuple);
    }
    co_return;
  }

  auto& req = parser.get();
  auto answer = [&](http::status status) -> asio::awaitable<void> {
    stream.expires_after(state.options().timings.send_timeout);
    co_await http::async_write(stream, refusal(status, req.version()), use_tuple);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  };
  std::string_view target(req.target().data(), req.target().size());
  std::optional<std::string_view> query;
  // "/?a=b" gives target "/" and query "a=b"; "/" alone gives no query at all, which differs from
  // the empty query of "/?". Both views point into the parser's request.
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  if (target != "/") co_return co_await answer(http::status::not_found);
  if (req.method() != http::verb::get) co_return co_await answer(http::status::method_not_allowed);
  // Only the header was read, so the parser is not done if a body is still to come; those bytes
  // would be mistaken for WebSocket frames.
  if (!parser.is_done() || !websocket::is_upgrade(req)) co_return co_await answer(http::status::bad_request);

  // The upgrade decision: a proof of the token, or the pairing hello alone.
  bool hello_only = false;
  std::optional<std::string> token;
  bool allowed = false;
  {
    // The lock ends before the next co_await, since a suspended coroutine could resume on another
    // thread and would block everyone meanwhile. The token is copied because the running server
    // may be gone afterwards. With no server running, the answer is 401.
    auto server = state.server.lock();
    if (server && **server) {
      RunningServer& running = ***server;
      if (verify_query_proof(running.token, query, now_millis(), running.nonces)) {
        token = running.token;
        allowed = true;
      } else if (is_hello_only(query)) {
        hello_only = true;
        allowed = true;
      }
    }
  }
  if (!allowed) co_return co_await answer(http::status::unauthorized);
  // Promotion follows the decision, so a refused request never takes up an admitted slot.
  if (!promote_to_admitted(*peer.admission)) co_return co_await answer(http::status::service_unavailable);

  // The stream's own timer must be off before the WebSocket layer applies its timeouts.
  stream.expires_never();
  Socket ws(std::move(stream));
  ws.read_message_max(kMaxMessageBytes);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = state.options().timings.send_timeout;
  // Idle time and pings are handled in session, by the watchdog and the writer.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // The accept can itself answer a faulty handshake with an error status, and that answer must
  // announce the close too.
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    if (res.result() != http::status::switching_protocols) res.set(http::field::connection, "close");
  }));
  auto [aec] = co_await ws.async_accept(req, use_tuple);
  if (aec) co_return;
  co_await self->session(ws, peer, hello_only, std::move(token));
}

asio::awaitable<void> HomeListener::session(Socket& ws, const Peer& peer, bool hello_only,
                                            std::optional<std::string> token) {
  auto executor = co_await asio::this_coro::executor;
  const HomeTimings& t = state_->options().timings;
  std::shared_ptr<RelayShared> shared = state_->shared;
  auto queue = std::make_shared<ClientQueue>(executor);
  auto queued_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto id = register_client(*shared, QueueSender(queue), queued_bytes, hello_only, peer.remote.address());
  if (!id) {
    // The upgrade has been answered, so no HTTP status can be sent any more; the socket is simply
    // closed.
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return;
  }
  ClientGuard guard{shared, *id};
  // A stop that emptied the tables just before this device registered must not leave it behind: the
  // stop marks the listener before it clears the tables.
  if (stopping_) co_return;

  const auto start = SteadyClock::now();
  auto last_activity = start;  // any frame (authenticated devices)
  auto last_text = start;      // text messages (hello-only devices)
  ws.control_callback([&](websocket::frame_type, beast::string_view) { last_activity = SteadyClock::now(); });
  auto read_deadline = [&] {
    // If the gap were 10 s and the total 60 s, a text at 55 s would leave the deadline at 60 s,
    // not 65 s.
    if (hello_only) return std::min(last_text + t.hello_gap, start + t.hello_total);
    return last_activity + t.idle_wait;
  };

  auto reader = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    size_t texts = 0;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec) co_return;
      auto now = SteadyClock::now();
      last_activity = now;
      // Binary messages count as activity but are not relayed, and they do not extend a hello-only
      // client's time.
      if (!ws.got_text()) continue;
      std::string text = beast::buffers_to_string(buffer.data());
      if (hello_only) {
        last_text = now;
        // The thirteenth text ends the connection without being relayed.
        if (++texts > kMaxHelloTextMessages) co_return;
      }
      if (token) {
        if (auto nonce = parse_challenge(text)) {
          rec::Value answer = {{"mac", home_challenge_mac(*token, *nonce)}, {"type", "home.proof"}};
          // The proof goes through the queue because the writer alone sends messages; Beast allows
          // one write at a time. Hello-only clients hold no token, so their challenges are not
          // answered here.
          send_to_client(*shared, *id, rec::dump(answer));
          continue;
        }
      }
      relay_message(*shared, *id, text);
    }
  };

  // Ends the connection when the reader's allowance runs out; frames that arrive meanwhile move it.
  auto watchdog = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(executor);
    for (;;) {
      // Activity does not touch the timer; the deadline is worked out again on waking. With an
      // idle wait of 60 s and a frame at 50 s, it wakes at 60 s, finds 110 s and sleeps on.
      auto until = read_deadline();
      if (SteadyClock::now() >= until) co_return;
      timer.expires_at(until);
      co_await timer.async_wait(use_tuple);
    }
  };

  auto timed = [&](auto operation) -> asio::awaitable<bool> {
    asio::steady_timer timer(executor, t.send_timeout);
    // The first to finish cancels the other. Errors come back as values, so a failed operation
    // still wins with index 0 and is told apart below; a timeout gives index 1.
    auto result = co_await (std::move(operation) || timer.async_wait(use_tuple));
    if (result.index() != 0) co_return false;
    auto [ec] = std::get<0>(result);
    co_return !ec;
  };

  auto writer = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(executor);
    auto next_ping = start + t.ping_interval;
    for (;;) {
      // Checked before the queue, so a steady flow of texts cannot hold back pings. The next one
      // is counted from now, so missed pings are not made up.
      if (SteadyClock::now() >= next_ping) {
        next_ping = SteadyClock::now() + t.ping_interval;
        if (!co_await timed(ws.async_ping({}, use_tuple))) co_return;
        continue;
      }
      if (auto text = queue->try_pop()) {
        // Gives back exactly what enqueue_frame charged: 164 for a text of 100 bytes. The text
        // being written no longer counts.
        queued_bytes->fetch_sub(text->size() + kQueuedOverhead);
        ws.text(true);
        auto send = [&]() -> asio::awaitable<std::tuple<error_code>> {
          auto [ec, n] = co_await ws.async_write(asio::buffer(*text), use_tuple);
          co_return std::tuple<error_code>{ec};
        };
        if (!co_await timed(send())) co_return;
        continue;
      }
      // Looked at only after an empty pop, so texts queued before the client was dropped go out
      // ahead of the close frame.
      if (queue->closed()) {
        co_await timed(ws.async_close(websocket::close_code::going_away, use_tuple));
        co_return;
      }
      timer.expires_at(next_ping);
      co_await (queue->async_wait(use_tuple) || timer.async_wait(use_tuple));
    }
  };

  // Whichever returns first ends the connection; the other two are cancelled and finish before the
  // locals they refer to go away.
  co_await (reader() || watchdog() || writer());
  // The callback refers to locals of this coroutine, and ws outlives them.
  ws.control_callback();
}

}  // namespace detail

void StopSender::fire() {
  // The exchange empties the pointer, so a second call does nothing, nor does a call after the
  // listener has gone.
  if (auto listener = std::exchange(listener_, {}).lock()) listener->shutdown();
}

Result<BoundListener> bind_home_listener(HomeServerState& state, std::uint16_t port) {
  const std::string p = std::to_string(port);
  try {
    auto& io = state.runtime().context();
    error_code ec;
    auto address = asio::ip::make_address(state.options().bind_address, ec);
    if (ec) return fail("Could not open port " + p + ": " + ec.message());
    tcp::acceptor acceptor(asio::make_strand(io));
    const tcp::endpoint endpoint(address, port);
    net::open_acceptor(acceptor, endpoint.protocol(), ec);
    // Must come before bind. On POSIX systems it lets a restarted server take the port while old
    // connections are still in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) return fail("Port " + p + " is already in use by another program.");
    if (ec) return fail("Could not open port " + p + ": " + ec.message());
    // With port 0 the system picks a free port, so the real number is read back from the socket.
    auto local = acceptor.local_endpoint(ec);
    if (ec) return fail("Could not open port " + p + ": " + ec.message());
    BoundListener bound;
    bound.port = local.port();
    // The state must already be owned by a shared_ptr, or shared_from_this throws. Connections
    // made before the loop starts wait in the listen backlog.
    bound.listener = std::make_shared<detail::HomeListener>(state.shared_from_this(), std::move(acceptor));
    return bound;
  } catch (const boost::system::system_error& e) {
    return fail("Could not open port " + p + ": " + e.code().message());
  }
}

void home_server_serve(const std::shared_ptr<detail::HomeListener>& listener) { listener->start(); }

StopSender stop_sender(const std::shared_ptr<detail::HomeListener>& listener) { return StopSender(listener); }

}  // namespace qm::home_server
