/*
 * Creates close-on-exec sockets, works out how many connections the servers may hold, and accepts
 * connections in a way that survives running out of descriptors. The accept coroutine waits for
 * readiness, takes the connection itself and sorts failures into retry, shed or give up. Shedding
 * relies on a process-wide spare descriptor behind a mutex, which is opened before the first wait.
 */
#include "net_runtime/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace qm::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kMinKeptBack = 64;
constexpr std::size_t kMinBudget = 8;

struct Spare {
  std::mutex mutex;
  int fd = -1;
};

Spare& spare() {
  static Spare* instance = new Spare;  // used until the very end of the process
  return *instance;
}

void open_spare_locked(Spare& s) {
  // A failed open leaves -1, so a later call tries again.
  if (s.fd < 0) s.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Accepts the connection waiting on `listener` with the spare descriptor and closes it. False when
// there was no spare to give up.
bool shed_waiting_connection(int listener) {
  Spare& s = spare();
  // Held across close, accept and reopen, so two listeners cannot give up the same spare at once.
  std::lock_guard lock(s.mutex);
  if (s.fd < 0) {
    open_spare_locked(s);
    return false;
  }
  ::close(s.fd);
  s.fd = -1;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) ::close(fd);
  open_spare_locked(s);
  return true;
}

std::size_t soft_descriptor_limit() {
  rlimit limit{};
  // An unlimited or unreadable limit counts as 1,048,576, which gives the budget a finite number
  // to work with.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void open_acceptor(tcp::acceptor& acceptor, const tcp& protocol, error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = error_code(errno, boost::system::system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
  // A failed assign does not take ownership, so the descriptor is closed here; after success the
  // acceptor closes it.
  if (ec) ::close(fd);
}

std::size_t descriptors_kept_back(std::size_t soft_limit) { return std::max(kMinKeptBack, soft_limit / 4); }

std::size_t connection_budget() {
  const std::size_t limit = soft_descriptor_limit();
  const std::size_t kept = descriptors_kept_back(limit);
  // Comparing before subtracting keeps the unsigned difference from wrapping. A limit of 1,024
  // keeps back 256 and allows 768; 100 keeps back 64 and allows 36; 70 is not above 64 + 8, so the
  // minimum of 8 applies.
  return limit > kept + kMinBudget ? limit - kept : kMinBudget;
}

std::atomic<std::size_t>& server_connections() {
  static std::atomic<std::size_t> count{0};
  return count;
}

void keep_spare_descriptor() {
  Spare& s = spare();
  std::lock_guard lock(s.mutex);
  open_spare_locked(s);
}

asio::awaitable<AcceptOutcome> accept_connection(tcp::acceptor& acceptor, asio::any_io_executor executor) {
  keep_spare_descriptor();
  error_code ec;
  // A connection that goes away between the wake-up and the accept must not block the loop.
  if (!acceptor.native_non_blocking()) acceptor.native_non_blocking(true, ec);
  if (ec) co_return AcceptOutcome{tcp::socket(executor), ec};
  for (;;) {
    // Only readiness is awaited; the accept is done by `accept4`, which sets close-on-exec and
    // non-blocking in the same step.
    auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_error) co_return AcceptOutcome{tcp::socket(executor), wait_error};
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      tcp::socket socket(executor);
      error_code assign_error;
      socket.assign(acceptor.local_endpoint(assign_error).protocol(), fd, assign_error);
      if (assign_error) {
        ::close(fd);
        continue;
      }
      co_return AcceptOutcome{std::move(socket), {}};
    }
    const int err = errno;
    switch (err) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:  // refused by a firewall rule
        // These errors concern a single connection or an early wake-up, not the listener, so it
        // simply waits again.
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Left in the queue, the connection would keep the listener readable and every following
        // wait would return at once.
        shed_waiting_connection(acceptor.native_handle());
        // The error stays empty and only the flag is set, so the caller can tell a shortage from a
        // failed listener.
        co_return AcceptOutcome{tcp::socket(executor), {}, true};
      default:
        co_return AcceptOutcome{tcp::socket(executor), error_code(err, boost::system::system_category())};
    }
  }
}

}  // namespace qm::net
