/*
 * Answers plugins over loopback HTTP: a request is judged on its header, its body is read, and it
 * then either goes to the page as an event or waits for events queued for its session. A forwarded
 * call parks a reply slot under a fresh id in the state's `pending` map, and whoever removes that
 * entry settles how the call ends. Request handlers and the sweeper share the sessions through
 * PluginBridgeState, and no wait for the page or for events holds the sessions lock. `bind_bridge`
 * must come first, then `start_bridge` with the generation the sweeper checks itself against.
 */
#include "plugins/server.h"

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
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "core/ids.h"
#include "core/log.h"
#include "core/panic.h"
#include "mcp/rules.h"
#include "net_runtime/descriptors.h"
#include "net_runtime/http_server.h"
#include "net_runtime/runtime.h"
#include "plugins/bridge.h"

namespace qm::plugins::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

using net::use_tuple;
using BridgeConnection = net::HttpConnection;

// 65,536, handed to the base server through header_limit(). The body has its own limit,
// kBodyLimit, applied in route.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
using Request = http::request<http::string_body>;
using RequestHead = http::request_header<>;
using Response = http::response<http::string_body>;

// Used for both the acceptor and the server's base, so the two run on the same io context.
net::Runtime& runtime_of(const PluginBridgeState& state) {
  return state.host().runtime ? *state.host().runtime : net::Runtime::shared();
}

// The router's own refusals: a bare status.
Response bare(http::status status, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  return res;
}

Response json_answer(http::status status, unsigned version, std::string body) {
  Response res{status, version};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

Response envelope(http::status status, unsigned version, std::string_view code, std::string_view message) {
  return json_answer(status, version, plugin_error_body(code, message));
}

Response envelope(int status, unsigned version, std::string_view code, std::string_view message) {
  // Chunk errors carry a plain int. A value without three digits, such as 0 or 1000, becomes 400;
  // 413 passes unchanged.
  if (status < 100 || status > 999) status = 400;
  return envelope(static_cast<http::status>(status), version, code, message);
}

// Both session refusals carry the code "no_session", so the status tells them apart: 400 when no
// usable session header came, 404 when its id is not in the map, for example after the sweeper
// removed it.
Response no_session(unsigned version) {
  return envelope(http::status::bad_request, version, "no_session", "say hello first");
}
Response unknown_session(unsigned version) {
  return envelope(http::status::not_found, version, "no_session", "unknown session; say hello again");
}
// A poisoned lock of the state.
Response broken(unsigned version) {
  return envelope(http::status::internal_server_error, version, "internal", "Quillmoor is not ready");
}

// How a forwarded call ended; plugin_rpc turns these into 200, 504, 503 and 503. `dropped` means
// the reply slot ended without a text, `not_emitted` that the event never went out.
enum class PageAnswer { answered, timed_out, dropped, not_emitted };

// `text` is filled only when the outcome is `answered`.
struct Forwarded {
  PageAnswer outcome = PageAnswer::dropped;
  std::string text;
};

}  // namespace

class BridgeServer : public net::HttpServer {
 public:
  // The base is initialised before state_, so `*state` is still intact when runtime_of reads it;
  // the move comes afterwards.
  BridgeServer(std::shared_ptr<PluginBridgeState> state, tcp::acceptor acceptor)
      : HttpServer(runtime_of(*state).context(), std::move(acceptor), std::string(kLogTarget), "[plugins]"),
        state_(std::move(state)) {}

  void start(std::uint64_t generation);
  // Does not end the sweeper, which watches the generation in the state instead.
  void shutdown() { stop_accepting(); }

 private:
  std::uint32_t header_limit() const override { return kHeaderLimit; }
  std::chrono::steady_clock::duration read_timeout() const override { return state_->host().timings.read_timeout; }
  std::chrono::steady_clock::duration write_timeout() const override { return state_->host().timings.write_timeout; }
  asio::awaitable<bool> route(BridgeConnection& conn, beast::flat_buffer& buffer, Head& head) override;
  // No request header is passed in to copy a version from, so the answer goes out as HTTP/1.1
  // (11), with keep-alive off.
  asio::awaitable<void> refuse(BridgeConnection& conn, http::status status) override {
    co_await send(conn, bare(status, 11), false);
  }
  asio::awaitable<bool> plugin_rpc(BridgeConnection& conn, Request& req, bool keep);
  asio::awaitable<bool> plugin_events_poll(BridgeConnection& conn, Request& req, std::string_view query, bool keep);
  asio::awaitable<Forwarded> forward(std::string body, std::string session);
  std::optional<Response> check_plugin_auth(const RequestHead& head);

  std::shared_ptr<PluginBridgeState> state_;
};

// ---- lifecycle ----

asio::awaitable<void> plugin_session_sweeper(std::shared_ptr<PluginBridgeState> state, std::uint64_t generation) {
  // `state` is a by-value copy in the coroutine's frame, so the timings stay valid across the
  // waits.
  const PluginTimings& t = state->host().timings;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    {
      // Compared at the start of each round: once the state holds another generation, this sweeper
      // ends on its next tick, so it can linger for up to one sweep_interval.
      auto current = state->generation.lock();
      if (!current || **current != generation) co_return;
    }
    {
      // The block releases the sessions lock before the page is notified below.
      auto sessions = state->sessions.lock();
      if (!sessions) co_return;
      prune_idle_plugin_sessions(**sessions, SteadyClock::now(), t.idle_limit);
    }
    // Every tick, so that "live" changes reach the page even when nobody was removed.
    emit_plugin_sessions(*state);
    // The first round runs at once. Later ones start an interval after the previous round's work,
    // so a slow round pushes the next back.
    tick.expires_after(t.sweep_interval);
    co_await tick.async_wait(use_tuple);
  }
}

// The sweeper is given the state and not the server, so it does not keep the server alive.
void BridgeServer::start(std::uint64_t generation) {
  start_accepting();
  asio::co_spawn(asio::make_strand(io()), plugin_session_sweeper(state_, generation), net::report_task_failure);
}

// ---- one request ----

std::optional<Response> BridgeServer::check_plugin_auth(const RequestHead& head) {
  // Origin comes before token: a refused origin gets 403 even with the right token, a wrong token
  // gets 401. An empty result lets the request go on.
  const PluginHost& host = state_->host();
  const unsigned version = head.version();
  if (!mcp::origin_allowed(net::header_field(head, "origin"), host.page_scheme, host.page_host)) {
    return envelope(http::status::forbidden, version, "unauthorized", "web pages cannot use the plugin bridge");
  }
  // Read anew for each request, so a changed token also applies to the next request on a
  // connection that is already open.
  auto token = state_->token.lock();
  if (!token) return broken(version);
  if (!plugin_token_matches(net::header_field(head, "authorization"), **token)) {
    return envelope(http::status::unauthorized, version, "unauthorized", "pair with the code shown in Quillmoor");
  }
  return std::nullopt;
}

// Checks run in the order path, method, body framing, declared length, origin and token, so a body
// is read only for a request that passed them all. The result is what `send` returned, or false
// when the body could not be read.
asio::awaitable<bool> BridgeServer::route(BridgeConnection& conn, beast::flat_buffer& buffer, Head& head) {
  const auto& h = head.get();
  const unsigned version = h.version();
  const bool keep = h.keep_alive();
  // Records that the body is still unread, for the refusals that are sent before it is.
  conn.body_left = !head.is_done();

  std::string_view target(h.target().data(), h.target().size());
  const size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  // Copied, because `target` points into `head`, which is moved away before the query is used. For
  // "/v1/events?a=1" the path is "/v1/events" and the query "a=1".
  std::string query(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
  http::verb wanted;
  if (path == "/v1/rpc") {
    wanted = http::verb::post;
  } else if (path == "/v1/events") {
    wanted = http::verb::get;
  } else {
    co_return co_await send(conn, bare(http::status::not_found, version), keep);
  }
  if (h.method() != wanted) {
    Response res = bare(http::status::method_not_allowed, version);
    res.set(http::field::allow, wanted == http::verb::post ? "POST" : "GET");
    co_return co_await send(conn, std::move(res), keep);
  }
  // A body framed by a coding the bridge cannot undo, or whose end cannot be known, is refused and
  // the connection closed, before anything is read of it.
  switch (mcp::judge_transfer_encoding(net::header_values(h, http::field::transfer_encoding))) {
    case mcp::TransferEncodingVerdict::accepted: break;
    case mcp::TransferEncodingVerdict::bad_request:
      conn.body_left = true;
      co_return co_await send(conn, bare(http::status::bad_request, version), false);
    case mcp::TransferEncodingVerdict::not_implemented:
      conn.body_left = true;
      co_return co_await send(conn, bare(http::status::not_implemented, version), false);
  }
  // Catches only a declared length; exactly kBodyLimit still passes. A chunked body declares none
  // and meets the same limit in the parser.
  if (auto length = head.content_length(); length && *length > kBodyLimit) {
    co_return co_await send(conn, bare(http::status::payload_too_large, version), false);
  }
  // The caller is judged on the header alone: a stranger's body is never read.
  if (auto refused = check_plugin_auth(h)) co_return co_await send(conn, std::move(*refused), keep);

  // From here `head` and `h` are spent; only the values copied above may be used.
  http::request_parser<http::string_body> parser(std::move(head));
  // Must be set before reading, since Beast otherwise applies its own default limit.
  parser.body_limit(kBodyLimit);
  // GET requests pass through here too, so a body sent with one is consumed before the next
  // request on the connection.
  switch (co_await read_body(conn, buffer, parser)) {
    case BodyRead::too_large: co_return co_await send(conn, bare(http::status::payload_too_large, version), false);
    case BodyRead::broken: co_return false;
    case BodyRead::read: break;
  }
  Request req = parser.release();
  if (wanted == http::verb::post) co_return co_await plugin_rpc(conn, req, keep);
  co_return co_await plugin_events_poll(conn, req, query, keep);
}

// ---- the two handlers ----

asio::awaitable<Forwarded> BridgeServer::forward(std::string body, std::string session) {
  PluginBridgeState& state = *state_;
  auto executor = co_await asio::this_coro::executor;
  const std::string id = uuid_v4();
  // Room for one reply, so an answer that arrives before the receive below has started is kept.
  auto slot = std::make_shared<mcp::ReplyChannel>(executor, 1);
  {
    // The entry goes in before the event is sent, because the page may answer as soon as it sees
    // the id.
    auto pending = state.pending.lock();
    if (!pending) co_return Forwarded{PageAnswer::not_emitted, {}};
    (*pending)->insert_or_assign(id, mcp::ReplySender(slot));
  }
  std::string event;
  // Leaves a sixteenth of the body for escapes and 160 bytes for the id, session and field names:
  // a body of 1600 bytes reserves 1860. More escapes only cost a reallocation.
  event.reserve(body.size() + body.size() / 16 + 160);
  rec::Out out(event);
  rec::write_to(out, RequestEvent{id, std::move(body), std::move(session)});
  if (!state.emit(kRequestEvent, std::move(event))) {
    // The page never saw the id, so nobody would answer and remove this entry.
    if (auto pending = state.pending.lock()) (*pending)->erase(id);
    co_return Forwarded{PageAnswer::not_emitted, {}};
  }
  asio::steady_timer deadline(executor, state.host().timings.reply_timeout);
  // The first to finish cancels the other. Errors arrive as values in the tuple, so a closed slot
  // also finishes as index 0, with `ec` set.
  auto first = co_await (slot->async_receive(use_tuple) || deadline.async_wait(use_tuple));
  if (first.index() == 0) {
    auto& [ec, text] = std::get<0>(first);
    co_return ec ? Forwarded{PageAnswer::dropped, {}} : Forwarded{PageAnswer::answered, std::move(text)};
  }
  // Out of time. The one who takes the entry out of `pending` decides: if the answer or a stop got
  // there first, its text (or the sender's drop) is already on the way.
  bool mine = true;
  // If the lock fails, `mine` stays true and the call reports a timeout instead of waiting on a
  // slot that may never be filled.
  if (auto pending = state.pending.lock()) mine = (*pending)->erase(id) > 0;
  if (mine) co_return Forwarded{PageAnswer::timed_out, {}};
  // This wait has no deadline; it relies on whoever took the entry to send a text or drop the
  // sender.
  auto [ec, text] = co_await slot->async_receive(use_tuple);
  co_return ec ? Forwarded{PageAnswer::dropped, {}} : Forwarded{PageAnswer::answered, std::move(text)};
}

// GCC 12 reports the coroutine frame of this long handler as freed by a mismatched delete; asio
// allocates and frees the frame with its own matching pair, so the warning is a false one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<bool> BridgeServer::plugin_rpc(BridgeConnection& conn, Request& req, bool keep) {
  PluginBridgeState& state = *state_;
  const unsigned version = req.version();
  std::string body = std::move(req.body());
  if (!mcp::is_utf8(body)) {
    co_return co_await send(conn, envelope(http::status::bad_request, version, "bad_request", "body is not UTF-8"), keep);
  }
  std::optional<rec::Value> parsed;
  // A body that does not parse is not refused here. `parsed` stays empty, and the dereferences
  // below rely on request_type giving neither "hello" nor a chunk type for it.
  if (auto value = rec::parse(body)) parsed = std::move(*value);
  const std::string type = request_type(parsed);
  const bool hello = type == "hello";

  std::string session;
  if (hello) {
    Hello who = read_hello(*parsed);
    session = compact_uuid();
    PluginSession fresh;
    fresh.plugin = std::move(who.plugin);
    fresh.document = std::move(who.document);
    // Idle time is measured on the steady clock, so setting the system clock cannot expire a
    // session; `connected_at` is wall time for the page.
    fresh.last_seen = SteadyClock::now();
    // Room for one wake, so a signal sent while no poll is receiving can be held for the next.
    fresh.wake = std::make_shared<WakeChannel>(io().get_executor(), 1);
    fresh.connected_at = unix_millis();
    bool stored = false;
    if (auto sessions = state.sessions.lock()) {
      // Runs before the insert and under the same lock, so the fresh session cannot be among those
      // dropped.
      drop_oldest_plugin_sessions(**sessions);
      (*sessions)->insert_or_assign(session, std::move(fresh));
      stored = true;
    }
    if (!stored) co_return co_await send(conn, broken(version), keep);
    emit_plugin_sessions(state);
  } else {
    auto named = mcp::session_header(net::header_field(req, kSessionHeader));
    if (!named) co_return co_await send(conn, no_session(version), keep);
    // A refusal is answered only once the lock is released: no lock is held across a write.
    std::optional<Response> refusal;
    {
      auto sessions = state.sessions.lock();
      if (!sessions) {
        refusal = broken(version);
      } else if (auto it = (*sessions)->find(*named); it == (*sessions)->end()) {
        refusal = unknown_session(version);
      } else {
        it->second.last_seen = SteadyClock::now();
        // Counted before the type is looked at, so a refused chunk operation counts as a call. A
        // hello does not: its session starts at 0.
        ++it->second.calls;
      }
    }
    if (refusal) co_return co_await send(conn, std::move(*refusal), keep);
    session = std::move(*named);

    if (is_chunk_op(type)) {
      bool enabled = false;
      {
        auto flag = state.chunks_enabled.lock();
        if (!flag) co_return co_await send(conn, broken(version), keep);
        enabled = **flag;
      }
      if (!enabled) {
        co_return co_await send(
            conn,
            envelope(http::status::bad_request, version, "unsupported",
                     "chunked uploads are not enabled in this Quillmoor; send the file in one asset.put"),
            keep);
      }
      std::optional<ChunkOutcome> outcome;
      {
        // Looked up again because the lock was released since the first lookup, and the sweeper
        // may have removed the session in between.
        auto sessions = state.sessions.lock();
        if (!sessions) {
          refusal = broken(version);
        } else if (auto it = (*sessions)->find(session); it == (*sessions)->end()) {
          refusal = unknown_session(version);
        } else {
          // Uploads live inside the session, so removing the session discards its unfinished ones.
          outcome = handle_chunk_op(it->second.uploads, type, *parsed, compact_uuid(), SteadyClock::now());
        }
      }
      if (refusal) co_return co_await send(conn, std::move(*refusal), keep);
      // Without a refusal the branch above has set `outcome`, so it can be dereferenced.
      if (auto* error = std::get_if<ChunkError>(&*outcome)) {
        co_return co_await send(conn, envelope(error->status, version, error->code, error->message), keep);
      }
      if (auto* reply = std::get_if<ChunkReply>(&*outcome)) {
        co_return co_await send(conn, json_answer(http::status::ok, version, std::move(reply->json)), keep);
      }
      // The page receives this request in place of the chunk operation, through the same path as
      // an ordinary call.
      body = std::move(std::get<ChunkForward>(*outcome).json);
    }
  }
  // Frees the parsed tree before a wait that can last the whole reply_timeout.
  parsed.reset();

  // `session` is copied, not moved, because a hello still needs it for the response header.
  Forwarded reply = co_await forward(std::move(body), session);
  Response res;
  switch (reply.outcome) {
    case PageAnswer::not_emitted:
      co_return co_await send(conn, envelope(http::status::service_unavailable, version, "internal", "Quillmoor is not ready"),
                                keep);
    case PageAnswer::answered:
      res = json_answer(http::status::ok, version, std::move(reply.text));
      break;
    case PageAnswer::timed_out:
      res = envelope(http::status::gateway_timeout, version, "internal", "Quillmoor did not answer in time");
      break;
    case PageAnswer::dropped:
      res = envelope(http::status::service_unavailable, version, "internal", "Quillmoor reloaded");
      break;
  }
  if (hello) {
    // Also set on a timeout or a drop, since the session was stored before the hello was
    // forwarded.
    res.set(kSessionHeader, session);
  } else {
    // The call changed `calls` and `last_seen`; a hello has already announced its session above.
    emit_plugin_sessions(state);
  }
  co_return co_await send(conn, std::move(res), keep);
}

#pragma GCC diagnostic pop

// Long poll: each lap looks the session up afresh under the lock and either answers or waits for a
// wake or the deadline. A session removed during the wait is therefore answered with 404 on the
// next lap.
asio::awaitable<bool> BridgeServer::plugin_events_poll(BridgeConnection& conn, Request& req, std::string_view query, bool keep) {
  PluginBridgeState& state = *state_;
  const unsigned version = req.version();
  auto named = mcp::session_header(net::header_field(req, kSessionHeader));
  if (!named) co_return co_await send(conn, no_session(version), keep);
  // Fixed once before the loop, so wakes that bring no events cannot extend the poll. With a wait
  // of zero the first lap answers.
  const auto deadline = SteadyClock::now() + long_poll_wait(query);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool announced = false;
  for (;;) {
    std::shared_ptr<WakeChannel> wake;
    std::optional<Response> done;
    {
      auto sessions = state.sessions.lock();
      if (!sessions) {
        done = broken(version);
      } else if (auto it = (*sessions)->find(*named); it == (*sessions)->end()) {
        done = unknown_session(version);
      } else {
        PluginSession& s = it->second;
        const auto now = SteadyClock::now();
        s.last_seen = now;
        if (!s.events.empty() || now >= deadline) {
          // The queue is emptied under the lock, so two polls of one session never return the same
          // event. At the deadline the list may be empty, and the status is still 200.
          done = json_answer(http::status::ok, version, events_body(std::exchange(s.events, {})));
        } else {
          // The shared pointer keeps the channel alive if the session is removed during the wait.
          wake = s.wake;
        }
      }
    }
    if (done) co_return co_await send(conn, std::move(*done), keep);
    // Once per poll is enough to show the page the new `last_seen`; a poll answered on its first
    // lap skips it.
    if (!announced) {
      announced = true;
      emit_plugin_sessions(state);
    }
    timer.expires_at(deadline);
    // Which side finished does not matter, as the next lap checks the queue and the clock again.
    co_await (wake->async_receive(use_tuple) || timer.async_wait(use_tuple));
  }
}

// ---- entry points ----

Result<BoundBridge> bind_bridge(PluginBridgeState& state) try {
  auto& io = runtime_of(state).context();
  tcp::acceptor acceptor(asio::make_strand(io));
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  error_code ec;
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure for the
  // message.
  net::open_acceptor(acceptor, loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("could not bind loopback listener: " + ec.message());
  // The port is 0 until the bind, so the chosen one is read here, before the acceptor is moved
  // into the server.
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail("no local address: " + ec.message());
  // Requires `state` to be owned by a shared_ptr already.
  return BoundBridge{std::make_shared<BridgeServer>(state.shared_from_this(), std::move(acceptor)), local.port()};
} catch (const boost::system::system_error& e) {
  return fail("could not bind loopback listener: " + e.code().message());
}

mcp::ShutdownSender bridge_shutdown_sender(const std::shared_ptr<BridgeServer>& server) {
  // A strong pointer would keep the server, and the state it holds, alive for as long as the
  // sender exists.
  return mcp::ShutdownSender([weak = std::weak_ptr<BridgeServer>(server)] {
    if (auto s = weak.lock()) s->shutdown();
  });
}

// The state must already hold `generation`; on a mismatch the sweeper ends in its first round.
void start_bridge(const std::shared_ptr<BridgeServer>& server, std::uint64_t generation) { server->start(generation); }

}  // namespace qm::plugins::detail
