/*
 * Wraps the system's socket calls so that callers get a Result or a bool in place of errno. A
 * connection is opened non-blocking to bound the wait, then handed over blocking, which the whole
 * reads and writes expect. Time limits run on the steady clock, so a change of the wall clock does
 * not move them. The option setters report nothing when the system refuses; the connection then
 * simply keeps its former setting.
 */
#include "local_ai/pool/proxy/sockets.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::local_ai::pool::proxy {

std::string system_error_text(int error) {
  char buffer[256] = {};
  // This form of strerror_r returns the text's address, which may be a static string and not the
  // buffer, so the return value is what counts.
  return ::strerror_r(error, buffer, sizeof buffer);
}

Result<Socket> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout) {
  Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!socket.valid()) return fail(system_error_text(errno));
  int rc = ::connect(socket.get(), address.raw(), address.raw_length());
  // EINPROGRESS is the normal answer of a non-blocking connect; an immediate success skips the
  // wait below.
  if (rc != 0 && errno != EINPROGRESS) return fail(system_error_text(errno));
  if (rc != 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Recomputed on each pass so that signals cannot stretch the wait: interrupted after 1000 of
      // 3000 ms, poll gets the remaining 2000.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(system_error_text(ETIMEDOUT));
      pollfd p{socket.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(system_error_text(errno));
      if (n == 0) return fail(system_error_text(ETIMEDOUT));
      break;
    }
    // poll also wakes for a refused connection, so being writable proves nothing; SO_ERROR holds
    // the real outcome of the connect.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(system_error_text(errno));
    if (error != 0) return fail(system_error_text(error));
  }
  set_blocking(socket.get(), true);
  return socket;
}

Status probe_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
  QM_TRY(Socket socket, connect_with_timeout(address, timeout));
  (void)socket;
  return ok();
}

void set_blocking(int fd, bool blocking) {
  // The current flags are read first so that only O_NONBLOCK changes.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

void set_nodelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void set_keepalive(int fd, std::chrono::seconds idle) {
  int on = 1;
  int seconds = static_cast<int>(idle.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
}

void unpaced_on_loopback(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return;
  const auto peer = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  if (!peer || !is_loopback(*peer)) return;
  // The option takes a name with its length; the -1 leaves out the terminating null, giving 4.
  static constexpr char kReno[] = "reno";
  ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1);
}

void set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // The microsecond part must stay below one million: 2500 ms becomes 2 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool read_exact_before(int fd, uint8_t* buffer, size_t size, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Returning here also keeps a zero from reaching set_read_timeout, where it would mean waiting
    // without limit.
    if (left.count() <= 0) return false;
    // Each recv gets only the time still left, so a peer sending single bytes cannot extend the
    // deadline. The last time-out stays set on the socket after the return; a caller that wants
    // unlimited reads must clear it.
    set_read_timeout(fd, left);
    ssize_t n = ::recv(fd, buffer + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the process.
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

Result<SocketAddress> local_address(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // After binding to port 0, this is how the port the system chose becomes known.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return fail(system_error_text(errno));
  auto address = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  if (!address) return fail("not an IP socket");
  return *address;
}

}  // namespace qm::local_ai::pool::proxy
