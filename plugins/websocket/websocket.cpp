/*
 * Opens client web sockets on the network runtime and lets the page drive them by handle. A
 * connect call is parsed into a Target, open makes the plain or TLS stream and wraps it in a
 * Session, and the session goes into the calling window's table. From then on two coroutines on
 * the session's strand share the stream: read_loop turns what arrives into channel messages, and
 * write_loop takes queued Outgoing items one by one and answers their resolvers. A send call
 * parses its message and queues it; closing the handle ends both loops.
 */
#include "plugins/websocket/websocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <deque>
#include <mutex>

#include "core/base64.h"
#include "net_runtime/descriptors.h"
#include "net_runtime/http_server.h"
#include "net_runtime/runtime.h"
#include "plugins/call_args/call_args.h"
#include "shell/app.h"
#include "shell/invoke.h"
#include "shell/resources.h"

namespace qm::plugins::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Strand = asio::strand<asio::any_io_executor>;

// Covers the TCP connect and, for wss, the TLS handshake together. Resolving the name comes before
// it, and the web socket handshake has its own limit, set in prepare.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
constexpr uint64_t kDefaultMessageLimit = 64ull << 20;

struct Target {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string path;  // path and query, "/" at least
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t message_limit = kDefaultMessageLimit;
};

// One message waiting to be written, with the resolver of the send call that brought it.
// read_outgoing leaves the resolver null; the plugin's send must set it before queueing, because
// the session uses it without a test.
struct Outgoing {
  enum class Kind { text, binary, ping, pong, close } kind;
  std::string data;
  ws::close_reason close;
  std::shared_ptr<shell::Resolver> resolver;
};

json message(std::string_view type, json data) { return {{"type", type}, {"data", std::move(data)}}; }

// One connection. Its stream lives on its strand; every touch of it goes through there.
class Connection : public shell::Resource, public std::enable_shared_from_this<Connection> {
 public:
  static constexpr std::string_view kKind = "web socket";
  std::string_view kind() const override { return kKind; }
  // Lets the plugin hold plain and TLS sessions as one type. The write happens later, and its
  // outcome goes to the resolver in out.
  virtual void send(Outgoing out) = 0;
};

template <typename Stream>
class Session final : public Connection {
 public:
  Session(Strand strand, std::unique_ptr<ws::stream<Stream>> stream, shell::Channel channel)
      : strand_(std::move(strand)), stream_(std::move(stream)), channel_(std::move(channel)), wake_(strand_) {}

  // Separate from the constructor because shared_from_this needs an owning shared_ptr, which
  // exists only after construction. Call it once: the stream allows one read and one write at a
  // time.
  void start() {
    // The callback runs inside the stream operations of the loops, which hold the session, so a
    // plain this is enough. Close frames are left to read_loop, which reports them with code and
    // reason.
    stream_->control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::close) return;
      const std::string bytes(payload.data(), payload.size());
      channel_.send(message(kind == ws::frame_type::ping ? "Ping" : "Pong", encode_base64(bytes)).dump());
    });
    auto self = std::static_pointer_cast<Session>(shared_from_this());
    asio::co_spawn(strand_, read_loop(self), asio::detached);
    asio::co_spawn(strand_, write_loop(self), asio::detached);
  }

  void send(Outgoing out) override {
    auto self = std::static_pointer_cast<Session>(shared_from_this());
    // The test of ended_ and the queueing happen in one step on the strand, so a message is either
    // rejected here or left for write_loop or end to answer.
    asio::post(strand_, [self, out = std::move(out)]() mutable {
      if (self->ended_) {
        out.resolver->reject("the connection is closed");
        return;
      }
      self->queue_.push_back(std::move(out));
      self->wake_.cancel();
    });
  }

  void close() override {
    auto self = std::static_pointer_cast<Session>(shared_from_this());
    // Ends the connection without a closing handshake; a page that wants one sends a Close message
    // instead.
    asio::post(strand_, [self] { self->end(); });
  }

 private:
  // Drops the connection: the socket closes and pending work ends.
  void end() {
    // Reached both from close and from read_loop, so a second run must do nothing.
    if (ended_) return;
    ended_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*stream_).close();
    // Wakes an idle write_loop so that it sees ended_ and returns. A message it has already taken
    // is no longer in the queue, and write_loop answers that one itself.
    wake_.cancel();
    for (auto& out : queue_) out.resolver->reject("the connection is closed");
    queue_.clear();
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Session> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->stream_->async_read(buffer, net::use_tuple);
      // Each case below ends with a Close message, so the page hears of the end however it came
      // about. Its data is null when this side dropped the connection or it broke.
      if (ec) {
        // A close this side began ends the pending read too; either way the peer's close frame is
        // what the page learns.
        if (ec == ws::error::closed || (self->closing_ && !self->ended_)) {
          const auto& reason = self->stream_->reason();
          self->channel_.send(message("Close", {{"code", reason.code}, {"reason", std::string(reason.reason.c_str())}}).dump());
        } else if (!self->ended_) {
          self->channel_.send(message("Error", ec.message()).dump());
          self->channel_.send(message("Close", nullptr).dump());
        } else {
          self->channel_.send(message("Close", nullptr).dump());
        }
        self->end();
        co_return;
      }
      const std::string data = beast::buffers_to_string(buffer.data());
      // Emptied after each message, or the next read would append to these bytes.
      buffer.consume(n);
      if (self->stream_->got_text()) {
        self->channel_.send(message("Text", data).dump());
      } else {
        self->channel_.send(message("Binary", encode_base64(data)).dump());
      }
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    while (!self->ended_) {
      if (self->queue_.empty()) {
        // The timer is a signal, not a clock: it is set never to expire, and send or end cancels
        // it. The loop then tests ended_ and the queue again, so a wake-up with nothing to do is
        // harmless.
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        (void)co_await self->wake_.async_wait(net::use_tuple);
        continue;
      }
      // Taken out of the queue before the wait, because send may add to the queue while the write
      // is in progress. The next message is not started until this one has finished.
      Outgoing out = std::move(self->queue_.front());
      self->queue_.pop_front();
      beast::error_code ec;
      auto& s = *self->stream_;
      switch (out.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary:
          s.text(out.kind == Outgoing::Kind::text);
          std::tie(ec, std::ignore) = co_await s.async_write(asio::buffer(out.data), net::use_tuple);
          break;
        case Outgoing::Kind::ping:
          std::tie(ec) = co_await s.async_ping(ws::ping_data(out.data.c_str()), net::use_tuple);
          break;
        case Outgoing::Kind::pong:
          std::tie(ec) = co_await s.async_pong(ws::ping_data(out.data.c_str()), net::use_tuple);
          break;
        case Outgoing::Kind::close:
          // Set before the wait, because the pending read may end during the close and read_loop
          // must already know why.
          self->closing_ = true;
          std::tie(ec) = co_await s.async_close(out.close, net::use_tuple);
          break;
      }
      // An error answers this message but does not end the loop; that is left to end, which
      // read_loop calls when its own read fails.
      if (ec) {
        out.resolver->reject("the message could not be sent: " + ec.message());
      } else {
        out.resolver->resolve_null();
      }
    }
  }

  Strand strand_;
  std::unique_ptr<ws::stream<Stream>> stream_;
  shell::Channel channel_;
  asio::steady_timer wake_;
  // The queue and the two flags below are used on the strand only, so they need no mutex.
  std::deque<Outgoing> queue_;
  bool ended_ = false;
  bool closing_ = false;
};

// A ws url with neither port nor path gives port "80" and path "/", a wss url port "443". User
// info is refused, and a fragment is not carried over.
Result<Target> read_target(const json& args) {
  QM_TRY(const std::string text, string_arg(args, "url"));
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail("invalid url: " + text);
  boost::urls::url u(*parsed);
  const std::string scheme(u.scheme());
  Target t;
  if (scheme == "wss") {
    t.secure = true;
  } else if (scheme != "ws") {
    return fail("unsupported url scheme: " + scheme);
  }
  if (u.has_userinfo()) return fail("invalid url: " + text);
  t.host = std::string(u.encoded_host_address());
  if (t.host.empty()) return fail("invalid url: " + text);
  // The resolver and the certificate check take an IPv6 address without brackets; host_field puts
  // them back for the request.
  if (t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = u.has_port() ? std::string(u.port()) : (t.secure ? "443" : "80");
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  QM_TRY(const auto config, optional_object_arg(args, "config"));
  if (auto headers = config.find("headers"); headers != config.end())
    QM_TRY_VOID(read_headers(*headers, [&](const std::string& name, const std::string& value) -> Status {
      t.headers.emplace_back(name, value);
      return ok();
    }));
  QM_TRY(auto limit, optional_u64_arg(config, "maxMessageSize"));
  if (limit) t.message_limit = *limit;
  return t;
}

template <typename Stream>
void prepare(ws::stream<Stream>& s, const Target& t) {
  s.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
  s.read_message_max(t.message_limit);
  // The headers are copied into the callback because the stream keeps it. It must be in place
  // before the handshake, which builds the request. A repeated name ends up with its last value,
  // since set replaces.
  s.set_option(ws::stream_base::decorator([headers = t.headers](ws::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

// The host "::1" with port 8080 gives "[::1]:8080"; a ws target on port 80 gives the host alone.
std::string host_field(const Target& t) {
  const bool v6 = t.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + t.host + "]" : t.host;
  const bool default_port = t.port == (t.secure ? "443" : "80");
  return default_port ? host : host + ":" + t.port;
}

// Connects, shakes hands and hands back the running session, or why it failed.
asio::awaitable<Result<std::shared_ptr<Connection>>> open(Target t, shell::Channel channel, std::string ca_file) {
  // The parameters are taken by value because this coroutine goes on after its starter has
  // returned, and references could dangle across the waits.
  auto executor = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(executor);
  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, net::use_tuple);
  if (rec) co_return fail("could not connect to " + t.host + ": " + rec.message());

  if (!t.secure) {
    auto s = std::make_unique<ws::stream<beast::tcp_stream>>(strand);
    beast::get_lowest_layer(*s).expires_after(kHandshakeLimit);
    auto [cec, ep] = co_await beast::get_lowest_layer(*s).async_connect(endpoints, net::use_tuple);
    if (cec) co_return fail("could not connect to " + t.host + ": " + cec.message());
    // Asio opens the socket inheritable; no program we start may hold the connection.
    net::set_close_on_exec(beast::get_lowest_layer(*s).socket().native_handle());
    // Without this the connect limit would stay armed and cut off the live connection after 30
    // seconds. From here on the timeouts set in prepare apply.
    beast::get_lowest_layer(*s).expires_never();
    prepare(*s, t);
    auto [hec] = co_await s->async_handshake(host_field(t), t.path, net::use_tuple);
    if (hec) co_return fail("websocket handshake failed: " + hec.message());
    auto session = std::make_shared<Session<beast::tcp_stream>>(strand, std::move(s), std::move(channel));
    session->start();
    co_return std::shared_ptr<Connection>(session);
  }

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_verify_mode(ssl::verify_peer);
  boost::system::error_code cert_ec;
  // A given file is used instead of the system's store, not in addition to it.
  if (ca_file.empty()) {
    tls->set_default_verify_paths(cert_ec);
  } else {
    tls->load_verify_file(ca_file, cert_ec);
  }
  if (cert_ec) co_return fail("could not load the trusted certificates: " + cert_ec.message());
  using Tls = ssl::stream<beast::tcp_stream>;
  // The context outlives the stream: it is kept by the session's deleter below.
  auto s = std::unique_ptr<ws::stream<Tls>>(new ws::stream<Tls>(strand, *tls));
  auto& layer = beast::get_lowest_layer(*s);
  layer.expires_after(kHandshakeLimit);
  auto [cec, ep] = co_await layer.async_connect(endpoints, net::use_tuple);
  if (cec) co_return fail("could not connect to " + t.host + ": " + cec.message());
  net::set_close_on_exec(layer.socket().native_handle());
  SSL* native = s->next_layer().native_handle();
  // An error here means that the host is a name and not an IP address, and SNI does not allow
  // addresses.
  boost::system::error_code addr_ec;
  (void)asio::ip::make_address(t.host, addr_ec);
  if (addr_ec) SSL_set_tlsext_host_name(native, t.host.c_str());  // SNI for names only
  // verify_peer alone checks the chain, so it would accept a valid certificate issued for another
  // host. This must be set before the handshake.
  s->next_layer().set_verify_callback(ssl::host_name_verification(t.host));
  auto [tec] = co_await s->next_layer().async_handshake(ssl::stream_base::client, net::use_tuple);
  if (tec) co_return fail("tls handshake with " + t.host + " failed: " + tec.message());
  layer.expires_never();
  prepare(*s, t);
  auto [hec] = co_await s->async_handshake(host_field(t), t.path, net::use_tuple);
  if (hec) co_return fail("websocket handshake failed: " + hec.message());
  // The deleter destroys the session, and the stream with it, while its own copy of tls still
  // holds the context.
  auto session = std::shared_ptr<Session<Tls>>(new Session<Tls>(strand, std::move(s), std::move(channel)),
                                               [tls](Session<Tls>* p) { delete p; });
  session->start();
  co_return std::shared_ptr<Connection>(session);
}

// Opens the connection and answers the page: the handle of the running connection, or why not.
asio::awaitable<void> connect_and_answer(Target t, shell::Channel channel, std::string ca_file,
                                         std::shared_ptr<shell::AppLink> app, std::string label,
                                         std::shared_ptr<shell::Resolver> resolver) {
  auto opened = co_await open(std::move(t), std::move(channel), std::move(ca_file));
  if (!opened) {
    resolver->reject(opened.message());
    co_return;
  }
  const bool kept = app->with([&](shell::App& a) {
    const auto rid = a.resources().add(label, *opened);
    // The window may have closed while the connection was being made; its table is then closed
    // again, so that the entry just added does not stay behind.
    if (!a.window(label)) a.resources().close_window(label);
    resolver->resolve_json(json(rid).dump());
  });
  // Opened after the application ended: nobody holds the connection.
  if (!kept) (*opened)->close();
}


// The codes a peer may send in a close frame (the rest are reserved or for reports only).
bool sendable_close_code(uint64_t code) {
  // For example, 1000 and 3000 pass, while 1005 and 1006 are refused because they must not appear
  // in a frame.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

Result<Outgoing> read_outgoing(const shell::Invoke& call, const json& args) {
  auto msg = args.find("message");
  if (msg == args.end() || !msg->is_object() || !msg->contains("type") || !(*msg)["type"].is_string())
    return fail("missing field `message`");
  const std::string type = (*msg)["type"].get<std::string>();
  const json data = msg->value("data", json());
  Outgoing out{Outgoing::Kind::text, {}, {}, nullptr};
  if (type == "Text") {
    if (!data.is_string()) return fail("a text message needs text data");
    out.data = data.get<std::string>();
  } else if (type == "Binary") {
    if (!call.raw()) return fail("a binary message travels as the raw payload");
    out.kind = Outgoing::Kind::binary;
    out.data = call.raw()->bytes;
  } else if (type == "Ping" || type == "Pong") {
    out.kind = type == "Ping" ? Outgoing::Kind::ping : Outgoing::Kind::pong;
    if (data.is_string()) {
      auto bytes = decode_base64(data.get<std::string>());
      if (!bytes) return fail("control message data must be base64: " + bytes.message());
      out.data = std::move(*bytes);
    }
    // Measured after decoding, so the limit applies to the bytes sent and not to their longer
    // Base64 form.
    if (out.data.size() > 125) return fail("a control message carries at most 125 bytes");
  } else if (type == "Close") {
    out.kind = Outgoing::Kind::close;
    out.close = ws::close_reason(ws::close_code::normal);
    if (data.is_object()) {
      // A code that is missing or not an unsigned integer leaves the normal code 1000 in place; an
      // unsigned one outside the allowed ranges is refused.
      if (auto code = data.find("code"); code != data.end() && code->is_number_unsigned()) {
        const auto value = code->get<uint64_t>();
        if (!sendable_close_code(value)) return fail("invalid close code");
        out.close.code = static_cast<std::uint16_t>(value);
      }
      if (auto reason = data.find("reason"); reason != data.end() && reason->is_string()) {
        // A control frame holds 125 bytes and the close code takes two of them, which leaves 123.
        if (reason->get_ref<const std::string&>().size() > 123) return fail("a close reason carries at most 123 bytes");
        out.close.reason = reason->get<std::string>();
      }
    }
  } else {
    return fail("unknown message type: " + type);
  }
  return out;
}

class WebsocketPlugin final : public shell::Plugin {
 public:
  explicit WebsocketPlugin(Options options) : options_(std::move(options)) {}
  std::string name() const override { return std::string(kPluginName); }

  bool handle(std::string_view command, shell::Invoke& call) override {
    if (command != "connect" && command != "send") return false;
    auto done = command == "connect" ? connect(call) : send(call);
    // connect and send move the resolver out of the call only after their last step that can fail,
    // so it is still here to carry the message. New checks must go before that move.
    if (!done) call.resolver().reject(done.message());
    return true;
  }

 private:
  Status connect(shell::Invoke& call) {
    QM_TRY(auto args, call_args(call));
    QM_TRY(auto target, read_target(args));
    auto on_message = args.find("onMessage");
    if (on_message == args.end()) return fail("missing field `onMessage`");
    QM_TRY(auto channel, call.channel(*on_message));
    // From here the coroutine answers the page, and this method has to return success.
    auto resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()));
    // A failure by exception leaves the resolver unanswered, which rejects the call.
    asio::co_spawn(net::Runtime::shared().executor(),
                   connect_and_answer(std::move(target), std::move(channel), options_.ca_file, call.app().link(),
                                      call.caller().window_label, std::move(resolver)),
                   [](std::exception_ptr error) {
                     if (error) net::report_task_failure(error);
                   });
    return ok();
  }

  Status send(shell::Invoke& call) {
    QM_TRY(auto args, call_args(call));
    QM_TRY(auto rid, rid_arg(args));
    QM_TRY(auto out, read_outgoing(call, args));
    // Looked up under the caller's own window label, the same one connect_and_answer stored the
    // connection under. The pointer keeps the connection alive for the call below.
    QM_TRY(auto connection, call.app().resources().get_as<Connection>(call.caller().window_label, rid));
    out.resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()));
    connection->send(std::move(out));
    return ok();
  }

  Options options_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(Options options) { return std::make_unique<WebsocketPlugin>(std::move(options)); }

}  // namespace qm::plugins::websocket
