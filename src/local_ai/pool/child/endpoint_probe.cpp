/*
 * Finds out whether a TCP connection to a worker can be made, without sending it any data. The
 * endpoint is split, its host turned into one IPv4 address, and a non-blocking connect is started
 * and then waited for with poll. The helpers return only the bare reason of a failure, and the
 * probe puts the endpoint in front of it. The time limit covers the connecting alone, not the name
 * lookup before it.
 */
#include "local_ai/pool/child/endpoint_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "job_process/fd.h"

namespace qm::local_ai::pool::child {

namespace {

// Lets a system text read on after a colon: "Connection refused" becomes "connection refused". The
// cast is needed because tolower is undefined for negative char values.
std::string lower_first(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<in_addr> resolve_ipv4(const std::string& host) {
  in_addr address{};
  // A numeric address needs no lookup. Anything else goes to the resolver, and the first result is
  // used.
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  // Restricting the results to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return fail("unknown host \"" + host + "\"");
  }
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return address;
}

// Waits for a non-blocking connect to finish; errno-style failure text.
Status finish_connect(int fd, std::chrono::milliseconds timeout) {
  // Fixed once, so that interrupted waits use up the same limit instead of starting it anew. The
  // steady clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no answer within " + std::to_string(timeout.count() / 1000) + " seconds");
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(lower_first(std::strerror(errno)));
    // The wait ran out, so the next round finds no time left and fails with the text above.
    if (n == 0) continue;
    int error = 0;
    socklen_t size = sizeof error;
    // A writable socket only says that the attempt is over. SO_ERROR holds how it ended, with 0
    // for a connection.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
    if (error != 0) return fail(lower_first(std::strerror(error)));
    return ok();
  }
}

}  // namespace

Result<HostPort> split_endpoint(std::string_view endpoint) {
  const std::size_t colon = endpoint.find(':');
  if (colon == std::string_view::npos) return fail("it is not a host:port address");
  const std::string_view digits = endpoint.substr(colon + 1);
  // Five digits keep the value at 99999 or below, so the sum cannot overflow. "70000" passes here
  // and is refused by the range check with a text of its own.
  if (digits.empty() || digits.size() > 5) return fail("it is not a host:port address");
  unsigned long port = 0;
  for (char c : digits) {
    // This also refuses a second colon: "a:b:80" is split after "a", which leaves "b:80" as the
    // port.
    if (c < '0' || c > '9') return fail("it is not a host:port address");
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port == 0 || port > 65535) return fail("port " + std::string(digits) + " is not valid");
  return HostPort{std::string(endpoint.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

Status probe_worker_endpoint(std::string_view endpoint, std::chrono::milliseconds timeout) {
  const auto why = [&](const std::string& reason) {
    return fail("cannot reach the RPC worker at " + std::string(endpoint) + ": " + reason);
  };
  auto target = split_endpoint(endpoint);
  if (!target) return why(target.error().message);
  auto address = resolve_ipv4(target->host);
  if (!address) return why(address.error().message);

  // The descriptor's owner closes it on every return below, so a successful probe leaves no
  // connection open.
  job_process::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) return why(lower_first(std::strerror(errno)));
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(target->port);
  peer.sin_addr = *address;
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return ok();
  // EINPROGRESS is the normal answer of a non-blocking connect that is still under way. Other
  // errors are final.
  if (errno != EINPROGRESS) return why(lower_first(std::strerror(errno)));
  auto connected = finish_connect(socket_fd.get(), timeout);
  if (!connected) return why(connected.error().message);
  return ok();
}

}  // namespace qm::local_ai::pool::child
