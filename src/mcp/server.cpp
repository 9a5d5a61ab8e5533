/*
 * Serves MCP clients over HTTP on a loopback port and passes accepted posts on to the page.
 * Server::route settles path, method, framing, caller and protocol version from the header, then
 * reads the body and hands over to post, get_stream or delete_session. A post parks a ReplySender
 * in the state's pending map under a fresh id, emits the request event and waits until the page's
 * answer, a stop or the timer decides. The generation number ties sweeper and event streams to one
 * run of the server. A state lock is not held across a co_await, since a send can wait on the
 * client.
 */
#include "mcp/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/panic.h"
#include "mcp/records.h"
#include "mcp/rules.h"
#include "mcp/sessions.h"
#include "net_runtime/descriptors.h"
#include "net_runtime/http_server.h"
#include "net_runtime/runtime.h"

namespace qm::mcp::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

using net::header_field;
using net::use_tuple;
using Connection = net::HttpConnection;

using Request = http::request<http::string_body>;
using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

// Every refusal is the status with an empty plain-text body.
Response plain(http::status status, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  return res;
}

// Runs `mcp_stream_closed` however an event stream ends (also when its task is destroyed).
struct StreamGuard {
  // The guard has its own share of the state and its own copy of the id, so the closing call does
  // not depend on the Server or the request still being there.
  std::shared_ptr<McpState> state;
  std::string session;
  ~StreamGuard() {
    guard_entry([&] { mcp_stream_closed(*state, session); });
  }
};

// How a forwarded request ended: a text arrived, this request took its own entry back after the
// time limit, the sender was dropped without a text, or the event did not go out. post answers the
// last two with 503 and the timeout with 504.
enum class Outcome { answered, timed_out, never, not_emitted };

struct Forwarded {
  Outcome outcome = Outcome::never;
  std::string text;
};

// A poisoned lock of the state turns a request into this.
constexpr auto kBroken = http::status::internal_server_error;

}  // namespace

class Server : public net::HttpServer {
 public:
  // The base class is built first, while the parameter still holds its pointer; only then is it
  // moved into state_.
  Server(std::shared_ptr<McpState> state, tcp::acceptor acceptor)
      : HttpServer(state->runtime().context(), std::move(acceptor), std::string(kLogTarget), "[mcp]"),
        state_(std::move(state)) {}

  void start(std::uint64_t generation);
  void shutdown() { stop_accepting(); }

 private:
  std::uint32_t header_limit() const override { return kHeaderLimit; }
  std::chrono::steady_clock::duration read_timeout() const override { return state_->host().timings.read_timeout; }
  std::chrono::steady_clock::duration write_timeout() const override { return state_->host().timings.write_timeout; }
  asio::awaitable<bool> route(Connection& conn, beast::flat_buffer& buffer, Head& header) override;
  asio::awaitable<void> refuse(Connection& conn, http::status status) override {
    co_await send(conn, plain(status, 11), false);
  }
  asio::awaitable<bool> post(Connection& conn, Request& req, bool keep);
  asio::awaitable<bool> get_stream(Connection& conn, Request& req);
  asio::awaitable<bool> delete_session(Connection& conn, Request& req, bool keep);
  asio::awaitable<Forwarded> forward(std::string body, std::optional<std::string> session);
  std::optional<http::status> check_auth(const RequestHeader& req);
  bool generation_is(std::uint64_t generation);

  std::shared_ptr<McpState> state_;
};

// ---- lifecycle ----

asio::awaitable<void> session_sweeper(std::shared_ptr<McpState> state, std::uint64_t generation) {
  const McpTimings& t = state->host().timings;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // Checked on each round before pruning, so a sweeper left over from a stopped run does not
      // touch the sessions of the next one. A stop does not wake it: it ends at its next round, up
      // to one sweep_interval later.
      auto current = state->generation.lock();
      if (!current || **current != generation) co_return;
    }
    size_t removed = 0;
    {
      auto sessions = state->sessions.lock();
      if (!sessions) co_return;
      removed = prune_idle_mcp_sessions(**sessions, SteadyClock::now(), t.idle_limit);
    }
    if (removed > 0) announce_mcp_sessions(*state);
    timer.expires_after(t.sweep_interval);
    co_await timer.async_wait(use_tuple);
  }
}

void Server::start(std::uint64_t generation) {
  start_accepting();
  // The sweeper gets its own strand and its own share of the state, so it needs neither a
  // connection nor this object.
  asio::co_spawn(asio::make_strand(io()), session_sweeper(state_, generation), net::report_task_failure);
}

bool Server::generation_is(std::uint64_t generation) {
  // A poisoned lock counts as another generation, so streams end instead of running on unchecked.
  auto current = state_->generation.lock();
  return current && **current == generation;
}

// ---- one request ----

std::optional<http::status> Server::check_auth(const RequestHeader& req) {
  const McpHost& host = state_->host();
  if (!origin_allowed(header_field(req, "origin"), host.page_scheme, host.page_host)) return http::status::forbidden;
  // Read afresh for each request, so a token stops working as soon as a stop clears it. The origin
  // was judged before: a foreign page gets 403 even with the right token.
  auto token = state_->token.lock();
  if (!token) return kBroken;
  if (!bearer_matches(header_field(req, "authorization"), **token)) return http::status::unauthorized;
  return std::nullopt;
}

asio::awaitable<bool> Server::route(Connection& conn, beast::flat_buffer& buffer, Head& header) {
  const auto& head = header.get();
  const unsigned version = head.version();
  const bool keep = head.keep_alive();
  // A parser that is not done after the header still has a body to come. This is noted before any
  // of the early refusals below is sent.
  conn.body_left = !header.is_done();

  auto target = head.target();
  std::string_view path(target.data(), target.size());
  // The query does not count: "/?a=1" is treated as "/".
  path = path.substr(0, path.find('?'));
  if (path != "/") co_return co_await send(conn, plain(http::status::not_found, version), keep);
  const auto method = head.method();
  if (method != http::verb::post && method != http::verb::get && method != http::verb::delete_) {
    Response res = plain(http::status::method_not_allowed, version);
    res.set(http::field::allow, "GET,POST,DELETE");
    co_return co_await send(conn, std::move(res), keep);
  }
  // How the body is framed is settled before anything else: a coding the server cannot undo, or
  // a body whose end cannot be known, is refused and the connection closed.
  switch (judge_transfer_encoding(net::header_values(head, http::field::transfer_encoding))) {
    case TransferEncodingVerdict::accepted: break;
    case TransferEncodingVerdict::bad_request:
      conn.body_left = true;
      co_return co_await send(conn, plain(http::status::bad_request, version), false);
    case TransferEncodingVerdict::not_implemented:
      conn.body_left = true;
      co_return co_await send(conn, plain(http::status::not_implemented, version), false);
  }
  // Who is calling is settled from the header alone: a stranger's body is never read.
  if (auto refused = check_auth(head)) co_return co_await send(conn, plain(*refused, version), keep);
  if (!protocol_version_accepted(header_field(head, "mcp-protocol-version")))
    co_return co_await send(conn, plain(http::status::bad_request, version), keep);

  // The parsed header moves into a parser that also collects the body. head refers into the old
  // parser and must not be used after this; version, keep and method were copied for that reason.
  http::request_parser<http::string_body> parser(std::move(header));
  // A declared length over the limit is refused before the body is read. A chunked body declares
  // none, so the parser's own limit below catches it while reading. Either way unread bytes may
  // remain, so the connection is not kept.
  if (auto length = parser.content_length(); length && *length > kBodyLimit) {
    co_return co_await send(conn, plain(http::status::payload_too_large, version), false);
  }
  parser.body_limit(kBodyLimit);
  switch (co_await read_body(conn, buffer, parser)) {
    case BodyRead::too_large: co_return co_await send(conn, plain(http::status::payload_too_large, version), false);
    case BodyRead::broken: co_return false;
    case BodyRead::read: break;
  }
  Request req = parser.release();
  if (method == http::verb::post) co_return co_await post(conn, req, keep);
  if (method == http::verb::get) co_return co_await get_stream(conn, req);
  co_return co_await delete_session(conn, req, keep);
}

// ---- the three methods ----

asio::awaitable<Forwarded> Server::forward(std::string body, std::optional<std::string> session) {
  McpState& state = *state_;
  auto executor = co_await asio::this_coro::executor;
  std::string id = uuid_v4();
  // Room for one message lets a sender leave its text while no receive is waiting, which can
  // happen once the timer has won below.
  auto channel = std::make_shared<ReplyChannel>(executor, 1);
  {
    // The entry must be in place before the event goes out: the page may answer at once, and
    // mcp_respond ignores an id it does not find.
    auto pending = state.pending.lock();
    if (!pending) co_return Forwarded{Outcome::not_emitted, {}};
    (*pending)->insert_or_assign(id, ReplySender(channel));
  }
  // The body is copied once, into the event's text (escaped as a JSON string).
  std::string event;
  // Room for the body, a sixteenth more for escapes, and 128 bytes for the names and ids: a body
  // of 1600 bytes reserves 1828. It is an estimate only, and the string grows if needed.
  event.reserve(body.size() + body.size() / 16 + 128);
  rec::Out out(event);
  rec::write_to(out, McpRequestEvent{id, std::move(body), std::move(session)});
  if (!state.emit(kRequestEvent, std::move(event))) {
    // Nobody will answer this id, so its entry would otherwise stay behind in the map.
    if (auto pending = state.pending.lock()) (*pending)->erase(id);
    co_return Forwarded{Outcome::not_emitted, {}};
  }
  asio::steady_timer timer(executor, state.host().timings.reply_timeout);
  // Whichever finishes first cancels the other; index 0 is the channel. Errors come back as
  // values, so a dropped sender also finishes the wait instead of throwing.
  auto first = co_await (channel->async_receive(use_tuple) || timer.async_wait(use_tuple));
  if (first.index() == 0) {
    auto& [ec, text] = std::get<0>(first);
    if (ec) co_return Forwarded{Outcome::never, {}};
    co_return Forwarded{Outcome::answered, std::move(text)};
  }
  // The time ran out. Whoever takes the entry out of `pending` owns the sender: when the answer or
  // a stop took it first, its text (or its drop) is on the way and decides.
  bool removed = true;
  // With a poisoned lock removed stays true, and the request ends as timed out rather than waiting
  // below, where no timer runs.
  if (auto pending = state.pending.lock()) removed = (*pending)->erase(id) > 0;
  if (removed) co_return Forwarded{Outcome::timed_out, {}};
  auto [ec, text] = co_await channel->async_receive(use_tuple);
  if (ec) co_return Forwarded{Outcome::never, {}};
  co_return Forwarded{Outcome::answered, std::move(text)};
}

asio::awaitable<bool> Server::post(Connection& conn, Request& req, bool keep) {
  McpState& state = *state_;
  const unsigned version = req.version();
  std::string body = std::move(req.body());
  // Settled before the body is used: the trimming in read_initialize_client and the JSON text of
  // the event both rely on valid UTF-8.
  if (!is_utf8(body)) co_return co_await send(conn, plain(http::status::bad_request, version), keep);

  auto named = session_header(header_field(req, "mcp-session-id"));
  auto initialize = read_initialize_client(body);
  std::optional<std::string> session;
  bool announce = false;
  // An initialize gets a fresh session even if its header names one. A request that neither
  // initializes nor names a session is forwarded with a null session.
  if (initialize) {
    std::string id = uuid_v4();
    {
      auto sessions = state.sessions.lock();
      if (!sessions) co_return co_await send(conn, plain(kBroken, version), keep);
      McpSession fresh;
      fresh.client = std::move(initialize->client);
      fresh.version = std::move(initialize->version);
      // The idle limit is measured on the steady clock, which changes of the system time do not
      // move; connected_at is wall-clock time for the page to show.
      fresh.last_seen = SteadyClock::now();
      fresh.connected_at = unix_millis();
      (*sessions)->insert_or_assign(id, std::move(fresh));
    }
    announce_mcp_sessions(state);
    session = std::move(id);
  } else if (named) {
    // The refusal is sent after the sessions lock is released: a send waits on the client.
    std::optional<http::status> refusal;
    bool counted = false;
    {
      auto sessions = state.sessions.lock();
      if (!sessions) {
        refusal = kBroken;
      } else if (auto it = (*sessions)->find(*named); it == (*sessions)->end()) {
        refusal = http::status::not_found;
      } else {
        it->second.last_seen = SteadyClock::now();
        if (names_tool_call(body)) {
          ++it->second.calls;
          counted = true;
        }
      }
    }
    if (refusal) co_return co_await send(conn, plain(*refusal, version), keep);
    session = std::move(named);
    // Only a change the page shows (the call count) is announced, and announcements are
    // coalesced: with thousands of sessions, a list per request would cost more than the request.
    announce = counted;
  }

  // session is copied, not moved, because the response header below still needs it.
  Forwarded reply = co_await forward(std::move(body), session);
  if (reply.outcome == Outcome::not_emitted) {
    co_return co_await send(conn, plain(http::status::service_unavailable, version), keep);
  }
  Response res;
  switch (reply.outcome) {
    case Outcome::answered:
      // An empty text means that there is no JSON-RPC reply to carry, as for a notification, so
      // the client gets 202 without a body.
      if (reply.text.empty()) {
        res = plain(http::status::accepted, version);
      } else {
        res = Response{http::status::ok, version};
        res.set(http::field::content_type, "application/json");
        res.body() = std::move(reply.text);
      }
      break;
    case Outcome::timed_out:
      res = plain(http::status::gateway_timeout, version);
      break;
    default:
      res = plain(http::status::service_unavailable, version);
      break;
  }
  // The strings inside initialize were moved out above, but the optional itself is still set and
  // marks the request that opened the session.
  if (initialize) res.set("mcp-session-id", *session);
  if (announce) announce_mcp_sessions(state);
  co_return co_await send(conn, std::move(res), keep);
}

asio::awaitable<bool> Server::get_stream(Connection& conn, Request& req) {
  McpState& state = *state_;
  const McpTimings& t = state.host().timings;
  const unsigned version = req.version();
  const bool keep = req.keep_alive();
  auto accept = header_text(header_field(req, "accept"));
  if (!accept || accept->find("text/event-stream") == std::string_view::npos) {
    co_return co_await send(conn, plain(http::status::method_not_allowed, version), keep);
  }
  auto session = session_header(header_field(req, "mcp-session-id"));
  if (!session) co_return co_await send(conn, plain(http::status::bad_request, version), keep);
  // The generation is read before the session is looked up. In the other order a stop between the
  // two could hand this stream the number raised by the stop, and it would not notice that its run
  // is over.
  std::uint64_t generation = 0;
  {
    auto current = state.generation.lock();
    if (!current) co_return co_await send(conn, plain(kBroken, version), keep);
    generation = **current;
  }
  std::optional<http::status> refusal;
  {
    auto sessions = state.sessions.lock();
    if (!sessions) {
      refusal = kBroken;
    } else if (auto it = (*sessions)->find(*session); it == (*sessions)->end()) {
      refusal = http::status::not_found;
    } else {
      ++it->second.live;
      it->second.last_seen = SteadyClock::now();
    }
  }
  if (refusal) co_return co_await send(conn, plain(*refusal, version), keep);
  announce_mcp_sessions(state);
  // Made only once live has been raised, so a refused request does not report a closed stream. No
  // co_await lies between the two on this path, so a destroyed task cannot miss the report.
  StreamGuard guard{state_, *session};

  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(false);
  // The length is not known in advance, so the header goes out alone and the chunks are written by
  // hand further down.
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  conn.stream.expires_after(t.write_timeout);
  auto [hec, hn] = co_await http::async_write_header(conn.stream, serializer, use_tuple);
  if (hec) co_return false;

  // The stream carries nothing but the keep-alive comment. It watches the socket meanwhile, so a
  // client that goes away ends it at once.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  std::array<char, 512> scratch;
  // This deadline moves only after a comment has been written, so bytes arriving from the client
  // do not put the keep-alive off.
  auto next = SteadyClock::now() + t.keep_alive;
  for (;;) {
    if (!generation_is(generation)) {
      conn.stream.expires_after(t.write_timeout);
      // The run is over: the closing chunk ends the body properly, so the client sees a complete
      // response and not a broken one. This is noticed at the next wake-up, at most about one
      // keep_alive after the stop.
      co_await asio::async_write(conn.stream, http::make_chunk_last(), use_tuple);
      break;
    }
    timer.expires_at(next);
    conn.stream.expires_never();
    auto woke = co_await (timer.async_wait(use_tuple) || conn.stream.socket().async_read_some(asio::buffer(scratch), use_tuple));
    if (woke.index() == 1) {
      auto [rec, rn] = std::get<1>(woke);
      if (rec) break;
      continue;  // a client has nothing to say on this stream; its bytes are dropped
    }
    // The run may have ended during the wait; going back to the top sends the closing chunk
    // instead of another comment.
    if (!generation_is(generation)) continue;
    conn.stream.expires_after(t.write_timeout);
    // In an event stream a line that starts with a colon is a comment, which clients ignore.
    static constexpr std::string_view kComment = ":\n\n";
    auto [wec, wn] = co_await asio::async_write(conn.stream, http::make_chunk(asio::buffer(kComment.data(), kComment.size())), use_tuple);
    if (wec) break;
    next = SteadyClock::now() + t.keep_alive;
  }
  // The response had no keep-alive and the stream has used the connection up, so it is not offered
  // for another request.
  co_return false;
}

asio::awaitable<bool> Server::delete_session(Connection& conn, Request& req, bool keep) {
  McpState& state = *state_;
  const unsigned version = req.version();
  auto session = session_header(header_field(req, "mcp-session-id"));
  if (!session) co_return co_await send(conn, plain(http::status::bad_request, version), keep);
  std::optional<http::status> refusal;
  {
    auto sessions = state.sessions.lock();
    if (!sessions) refusal = kBroken;
    else if ((*sessions)->erase(*session) == 0) refusal = http::status::not_found;
  }
  if (refusal) co_return co_await send(conn, plain(*refusal, version), keep);
  announce_mcp_sessions(state);
  co_return co_await send(conn, plain(http::status::ok, version), keep);
}

// ---- entry points ----

Result<BoundListener> bind_loopback(McpState& state) try {
  auto& io = state.runtime().context();
  tcp::acceptor acceptor(asio::make_strand(io));
  // Port 0 lets the system pick a free port; the real number is read back from the acceptor below.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  error_code ec;
  net::open_acceptor(acceptor, loopback.protocol(), ec);
  // Each step runs only while ec is clear, so the message names the first failure.
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("could not bind loopback listener: " + ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail("no local address: " + ec.message());
  BoundListener bound;
  bound.port = local.port();
  // shared_from_this requires that the state is already owned by a shared_ptr.
  bound.server = std::make_shared<Server>(state.shared_from_this(), std::move(acceptor));
  return bound;
} catch (const boost::system::system_error& e) {
  // The runtime makes its reactor with the first socket; that too may fail for want of descriptors.
  return fail("could not bind loopback listener: " + e.code().message());
}

ShutdownSender shutdown_sender(const std::shared_ptr<Server>& server) {
  // The state stores this sender and the server owns a share of the state, so a strong pointer
  // here would keep both alive in a circle. Once the server is gone, firing does nothing.
  return ShutdownSender([weak = std::weak_ptr<Server>(server)] {
    if (auto s = weak.lock()) s->shutdown();
  });
}

// The generation must be the one just stored in the state, or the sweeper ends at its first check.
void start_serving(const std::shared_ptr<Server>& server, std::uint64_t generation) { server->start(generation); }

}  // namespace qm::mcp::detail
