// Pool proxies. ggml's RPC protocol has no authentication, so pool traffic between machines always
// passes a pair of proxies: on the lending machine a serve proxy admits a connection only after its
// first 32 bytes equal the lending token and then relays it to the local RPC worker; on the pool
// owner's machine a client proxy per lender listens on loopback and, for every connection the
// coordinator opens, connects to the lender, sends the token and relays.
//
// One thread accepts ("pool-proxy", polling every 25 ms so that a stop takes effect at once), and
// every connection has a thread of its own ("pool-proxy-conn") plus one for the second direction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "core/result.h"
#include "core/thread.h"
#include "local_ai/pool/proxy/socket_address.h"
#include "local_ai/pool/proxy/token.h"

namespace qm::local_ai::pool::proxy {

inline constexpr size_t kMaxConnections = 64;        // registered connections of one proxy
inline constexpr size_t kMaxWaiting = 16;            // serve side: connections still owing their token
inline constexpr size_t kMaxWaitingPerPeer = 4;      // ... of them from one IP address
inline constexpr std::chrono::milliseconds kAcceptPoll{25};
inline constexpr std::chrono::milliseconds kConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kTokenDeadline{3000};
inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr size_t kRelayBuffer = 256 * 1024;     // copy buffer when splicing is unavailable
inline constexpr size_t kSpliceChunk = 1024 * 1024;    // bytes moved per splice call
// Relay pipes grown to kSpliceChunk at once in this process. The kernel counts pipe capacity per
// user and shrinks every new pipe of that user past its soft limit, so only the first relays get
// the large pipe (a pool has a few lenders); later ones keep the default size.
inline constexpr int kLargePipes = 16;

struct ServeSide {
  PoolToken token{};
  SocketAddress worker;  // the local RPC worker
  std::chrono::milliseconds deadline = kTokenDeadline;
};

struct ClientSide {
  SocketAddress lender;  // the serve proxy of the lending machine
  PoolToken token{};
};

using ProxySide = std::variant<ServeSide, ClientSide>;

// One running connection, as the proxy sees it from outside its thread.
struct ProxyConnection {
  int socket_copy = -1;  // a duplicate, so that the connection can be shut down from outside
  std::shared_ptr<std::atomic<bool>> admitted;
  std::string peer_ip;
};

struct ProxyShared {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> next_id{0};
  std::mutex connections_mutex;
  std::map<uint64_t, ProxyConnection> connections;
};

// A running proxy; destroying it stops it.
class Proxy {
 public:
  Proxy() = default;
  Proxy(SocketAddress address, std::shared_ptr<ProxyShared> shared, Thread accept_thread);
  Proxy(Proxy&&) noexcept = default;
  Proxy& operator=(Proxy&& other) noexcept;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  ~Proxy();

  const SocketAddress& address() const { return address_; }
  const std::shared_ptr<ProxyShared>& shared() const { return shared_; }

  // Ends the accept loop, waits for it and closes every connection. Idempotent.
  void stop();

 private:
  SocketAddress address_;
  std::shared_ptr<ProxyShared> shared_;
  Thread accept_thread_;
};

// Listens on `address` and serves `side`. Failures: "cannot listen on <address>: <error>",
// "cannot start the proxy thread: <error>".
Result<Proxy> start_proxy_listener(const SocketAddress& address, ProxySide side);

Result<Proxy> start_serve_proxy(const SocketAddress& bind, const SocketAddress& worker, const PoolToken& token,
                                std::chrono::milliseconds deadline = kTokenDeadline);
// Listens on 127.0.0.1 with a port the system chooses.
Result<Proxy> start_client_proxy(const SocketAddress& lender, const PoolToken& token);

// Sets stop and shuts every registered connection down; their threads then end by themselves.
void close_proxy_connections(ProxyShared& shared);

// The exit step: takes the process-wide list of proxies (leaving it empty) and closes the
// connections of each one that still exists.
void close_running_proxies();

// Live entries of the process-wide list (pruned when a proxy registers).
size_t running_proxy_entries();

size_t connection_count(ProxyShared& shared);

}  // namespace qm::local_ai::pool::proxy
