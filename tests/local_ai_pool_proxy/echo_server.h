// A loopback TCP server for proxy tests: counts the connections it accepts and echoes every byte.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "local_ai/pool/proxy/socket_address.h"
#include "local_ai/pool/proxy/sockets.h"
#include "support/eventually.h"

namespace qm::local_ai::pool::proxy::testing {

// Accepts connections on one thread and gives each its own echo thread, which sends back what it
// receives until the peer closes or a socket call fails. The constructor binds, listens and reads
// back the address before it starts the accept thread, so address() can be used as soon as the
// object exists. Two atomic counters let a test follow accepted and ended connections from
// outside. The destructor raises a stop flag that both kinds of thread check when idle, then joins
// them all.
class EchoServer {
 public:
  explicit EchoServer(SocketAddress bind = SocketAddress::v4({127, 0, 0, 1}, 0)) {
    listener_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::bind(listener_.get(), bind.raw(), bind.raw_length());
    ::listen(listener_.get(), 256);
    // The default bind asks for port 0, so the port the kernel picked has to be read back.
    address_ = local_address(listener_.get()).value();
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    stop_ = true;
    // The acceptor goes first: once it has ended, nothing can add to echoes_ while the loop below
    // joins them.
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : echoes_) {
      t.join();
    }
  }
  const SocketAddress& address() const { return address_; }
  int accepted() const { return accepted_.load(); }
  // Connections whose echo ended (the other side closed).
  int finished() const { return finished_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The 20 ms limit lets the loop see stop_ even when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      echoes_.emplace_back([this, fd] {
        Socket s(fd);
        char buffer[65536];
        for (;;) {
          pollfd q{fd, POLLIN, 0};
          int n = ::poll(&q, 1, 20);
          if (n == 0) {
            if (stop_) break;
            continue;
          }
          ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          if (!write_all(fd, buffer, static_cast<size_t>(got))) break;
        }
        ++finished_;
      });
    }
  }

  Socket listener_;
  SocketAddress address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> echoes_;
};

// Connects from `source` (port 0) to `to`.
inline Socket connect_from(const SocketAddress& source, const SocketAddress& to) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::bind(s.get(), source.raw(), source.raw_length());
  // An empty Socket reports the failure, so callers can test valid().
  if (::connect(s.get(), to.raw(), to.raw_length()) != 0) return Socket();
  return s;
}

// True when the peer closed the connection (end of stream or reset) within `wait`.
inline bool closed_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  // Pending data counts as still open, and this read consumes one byte of it.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return ::qm::test::eventually(pred, limit);
}

}  // namespace qm::local_ai::pool::proxy::testing
