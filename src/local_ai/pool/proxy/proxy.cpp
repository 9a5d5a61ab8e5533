#include "local_ai/pool/proxy/proxy.h"

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "local_ai/pool/proxy/sockets.h"

namespace qm::local_ai::pool::proxy {

namespace {

struct RunningProxies {
  std::mutex mutex;
  std::vector<std::weak_ptr<ProxyShared>> entries;
};

RunningProxies& running_proxies() {
  static auto* list = new RunningProxies();  // never destroyed: exit may run after statics go
  return *list;
}

void register_running(const std::shared_ptr<ProxyShared>& shared) {
  auto& list = running_proxies();
  std::lock_guard lock(list.mutex);
  std::erase_if(list.entries, [](const std::weak_ptr<ProxyShared>& entry) { return entry.expired(); });
  list.entries.push_back(shared);
}

void shut_and_close(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Holds one of the kLargePipes grants while a relay pipe is grown.
class LargePipe {
 public:
  explicit LargePipe(int pipe_fd) {
    if (in_use().fetch_add(1) < kLargePipes && ::fcntl(pipe_fd, F_SETPIPE_SZ, static_cast<int>(kSpliceChunk)) > 0) {
      held_ = true;
      return;
    }
    in_use().fetch_sub(1);
  }
  ~LargePipe() {
    if (held_) in_use().fetch_sub(1);
  }
  LargePipe(const LargePipe&) = delete;
  LargePipe& operator=(const LargePipe&) = delete;

 private:
  static std::atomic<int>& in_use() {
    static std::atomic<int> count{0};
    return count;
  }
  bool held_ = false;
};

// Moves bytes in the kernel (socket -> pipe -> socket) so that relayed traffic costs no copy
// through user space; false when splicing is not possible here and nothing was moved yet. A pipe
// of the default 64 KiB makes every hop many small splices; a large one carries bulk transfers
// at nearly the speed of a direct connection.
bool splice_direction(int from, int to) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
  Socket read_end(pipe_ends[0]);
  Socket write_end(pipe_ends[1]);
  LargePipe large(write_end.get());
  for (;;) {
    ssize_t in = ::splice(from, nullptr, write_end.get(), nullptr, kSpliceChunk, SPLICE_F_MOVE);
    if (in < 0 && errno == EINTR) continue;
    if (in <= 0) return true;
    size_t left = static_cast<size_t>(in);
    while (left > 0) {
      ssize_t out = ::splice(read_end.get(), nullptr, to, nullptr, left, SPLICE_F_MOVE);
      if (out < 0 && errno == EINTR) continue;
      if (out <= 0) return true;
      left -= static_cast<size_t>(out);
    }
  }
}

// Copies one direction until end of stream or an error, then shuts both sockets down so the other
// direction stops too.
void copy_direction(int from, int to) {
  if (!splice_direction(from, to)) {
    // Large, so a bulk transfer takes few system calls per megabyte.
    std::vector<uint8_t> buffer(kRelayBuffer);
    for (;;) {
      ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!write_all(to, buffer.data(), static_cast<size_t>(n))) break;
    }
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

// Relays both directions between `a` and `b` until either ends; closes both.
void splice(Socket a, Socket b) {
  set_read_timeout(a.get(), std::chrono::milliseconds(0));
  set_read_timeout(b.get(), std::chrono::milliseconds(0));
  unpaced_on_loopback(a.get());
  unpaced_on_loopback(b.get());
  int fa = a.get();
  int fb = b.get();
  auto other = spawn_thread({}, [fa, fb] { copy_direction(fa, fb); });
  if (!other) {
    ::shutdown(fa, SHUT_RDWR);
    ::shutdown(fb, SHUT_RDWR);
    return;
  }
  copy_direction(fb, fa);
  other->join();
}

void serve_proxy_connection(const ServeSide& side, Socket socket, std::atomic<bool>& admitted) {
  set_blocking(socket.get(), true);
  set_nodelay(socket.get());
  set_keepalive(socket.get(), kKeepAliveIdle);
  auto deadline = std::chrono::steady_clock::now() + side.deadline;
  PoolToken received{};
  if (!read_exact_before(socket.get(), received.data(), received.size(), deadline)) return;
  if (!token_matches(received.data(), side.token)) return;
  admitted.store(true);
  auto worker = connect_with_timeout(side.worker, kConnectTimeout);
  if (!worker) return;
  set_nodelay(worker->get());
  splice(std::move(socket), std::move(worker).value());
}

void client_proxy_connection(const ClientSide& side, Socket socket) {
  set_blocking(socket.get(), true);
  set_nodelay(socket.get());
  auto lender = connect_with_timeout(side.lender, kConnectTimeout);
  if (!lender) return;
  set_nodelay(lender->get());
  set_keepalive(lender->get(), kKeepAliveIdle);
  if (!write_all(lender->get(), side.token.data(), side.token.size())) return;
  splice(std::move(socket), std::move(lender).value());
}

void forget_proxy_connection(ProxyShared& shared, uint64_t id) {
  std::lock_guard lock(shared.connections_mutex);
  auto it = shared.connections.find(id);
  if (it == shared.connections.end()) return;
  ::close(it->second.socket_copy);
  shared.connections.erase(it);
}

bool admit(ProxyShared& shared, const ProxySide& side, const std::string& peer_ip) {
  if (shared.connections.size() >= kMaxConnections) return false;
  if (!std::holds_alternative<ServeSide>(side)) return true;
  size_t waiting = 0;
  size_t waiting_from_peer = 0;
  for (const auto& [id, connection] : shared.connections) {
    if (connection.admitted->load()) continue;
    ++waiting;
    if (connection.peer_ip == peer_ip) ++waiting_from_peer;
  }
  return waiting < kMaxWaiting && waiting_from_peer < kMaxWaitingPerPeer;
}

void handle_accepted(const std::shared_ptr<ProxyShared>& shared, const ProxySide& side, Socket socket,
                     const std::string& peer_ip) {
  int copy = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  uint64_t id = shared->next_id.fetch_add(1);
  auto admitted = std::make_shared<std::atomic<bool>>(std::holds_alternative<ClientSide>(side));
  {
    std::lock_guard lock(shared->connections_mutex);
    // A connection accepted while its proxy's connections were being closed would otherwise be
    // registered after the close took the list, and relay on; `stop` is set before the list is taken.
    if (shared->stop.load() || !admit(*shared, side, peer_ip)) {
      ::close(copy);
      return;  // `socket` closes without a byte sent
    }
    shared->connections.emplace(id, ProxyConnection{copy, admitted, peer_ip});
  }
  int raw = socket.release();
  auto body = [shared, side, admitted, id, raw]() mutable {
    Socket owned(raw);
    if (const auto* serve = std::get_if<ServeSide>(&side))
      serve_proxy_connection(*serve, std::move(owned), *admitted);
    else
      client_proxy_connection(std::get<ClientSide>(side), std::move(owned));
    forget_proxy_connection(*shared, id);
  };
  auto thread = spawn_thread({"pool-proxy-conn"}, std::move(body));
  if (!thread) {
    forget_proxy_connection(*shared, id);
    ::close(raw);
    return;
  }
  thread->detach();
}

void proxy_accept_loop(Socket listener, std::shared_ptr<ProxyShared> shared, ProxySide side) {
  while (!shared->stop.load()) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or kernel memory, the connection stays queued and the listener stays
      // readable, so polling it would spin at full speed until something closes. Wait a poll
      // period instead; the queue is served as soon as descriptors come free.
      const int error = errno;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        std::this_thread::sleep_for(kAcceptPoll);
        continue;
      }
      pollfd p{listener.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(kAcceptPoll.count()));
      continue;
    }
    Socket socket(fd);
    auto address = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), length);
    handle_accepted(shared, side, std::move(socket), address ? address->ip_text() : std::string());
  }
}

}  // namespace

Proxy::Proxy(SocketAddress address, std::shared_ptr<ProxyShared> shared, Thread accept_thread)
    : address_(address), shared_(std::move(shared)), accept_thread_(std::move(accept_thread)) {}

Proxy& Proxy::operator=(Proxy&& other) noexcept {
  if (this != &other) {
    stop();
    address_ = other.address_;
    shared_ = std::move(other.shared_);
    accept_thread_ = std::move(other.accept_thread_);
  }
  return *this;
}

Proxy::~Proxy() { stop(); }

void Proxy::stop() {
  if (!shared_) return;
  shared_->stop.store(true);
  if (accept_thread_.joinable()) accept_thread_.join();
  close_proxy_connections(*shared_);
}

Result<Proxy> start_proxy_listener(const SocketAddress& address, ProxySide side) {
  // splice() into a socket whose peer has gone raises SIGPIPE; a relay must only see EPIPE, in
  // whatever process it runs (the application ignores the signal from its start as well).
  std::signal(SIGPIPE, SIG_IGN);
  auto listen_failure = [&](int error) { return fail("cannot listen on " + address.text() + ": " + system_error_text(error)); };
  Socket listener(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!listener.valid()) return listen_failure(errno);
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.get(), address.raw(), address.raw_length()) != 0) return listen_failure(errno);
  if (::listen(listener.get(), 128) != 0) return listen_failure(errno);
  auto bound = local_address(listener.get());
  if (!bound) return fail("cannot listen on " + address.text() + ": " + bound.message());

  auto shared = std::make_shared<ProxyShared>();
  register_running(shared);
  auto thread = spawn_thread({"pool-proxy"}, [fd = listener.release(), shared, side = std::move(side)]() mutable {
    proxy_accept_loop(Socket(fd), std::move(shared), std::move(side));
  });
  if (!thread) return fail("cannot start the proxy thread: " + thread.message());
  return Proxy(*bound, std::move(shared), std::move(thread).value());
}

Result<Proxy> start_serve_proxy(const SocketAddress& bind, const SocketAddress& worker, const PoolToken& token,
                                std::chrono::milliseconds deadline) {
  return start_proxy_listener(bind, ServeSide{token, worker, deadline});
}

Result<Proxy> start_client_proxy(const SocketAddress& lender, const PoolToken& token) {
  return start_proxy_listener(SocketAddress::v4({127, 0, 0, 1}, 0), ClientSide{lender, token});
}

void close_proxy_connections(ProxyShared& shared) {
  shared.stop.store(true);
  std::map<uint64_t, ProxyConnection> taken;
  {
    std::lock_guard lock(shared.connections_mutex);
    taken.swap(shared.connections);
  }
  for (auto& [id, connection] : taken) shut_and_close(connection.socket_copy);
}

void close_running_proxies() {
  std::vector<std::weak_ptr<ProxyShared>> taken;
  {
    auto& list = running_proxies();
    std::lock_guard lock(list.mutex);
    taken.swap(list.entries);
  }
  for (auto& entry : taken)
    if (auto shared = entry.lock()) close_proxy_connections(*shared);
}

size_t running_proxy_entries() {
  auto& list = running_proxies();
  std::lock_guard lock(list.mutex);
  return list.entries.size();
}

size_t connection_count(ProxyShared& shared) {
  std::lock_guard lock(shared.connections_mutex);
  return shared.connections.size();
}

}  // namespace qm::local_ai::pool::proxy
