/*
 * Accepts connections on a loopback socket and answers one request on each with what the handler
 * returns, keeping a copy of the request for the test to look at. The constructor binds, listens
 * and starts the accept thread, which gives each connection a thread that reads, calls the
 * handler, records and replies. mutex_ guards the recorded requests and the list of connection
 * threads, while the handler runs outside it and so may be called from several threads at once.
 * Waits for input go through a poll that watches stop_, which lets the destructor end idle
 * connections and join their threads.
 */
#include "desktop/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qm::testing {

namespace {

// Waits for `fd` to be readable, looking at `stop` every 100 ms.
bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    // A hang-up or socket error also counts as readable; the read that follows then returns 0 or
    // less.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// The Content-Length the header lines announce; 0 without one.
size_t content_length(const std::string& headers) {
  constexpr std::string_view kName = "content-length:";
  for (size_t at = 0; at < headers.size();) {
    size_t end = headers.find("\r\n", at);
    if (end == std::string::npos) end = headers.size();
    const std::string_view line(headers.data() + at, end - at);
    // Only the header's side is lowered, so kName must stay lower case. The size check keeps
    // std::equal inside the line. "Content-Length: 12" leaves " 12", whose space strtoull skips,
    // giving 12.
    if (line.size() > kName.size() && std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        }))
      return std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
    at = end + 2;
  }
  return 0;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

LoopbackHttp::LoopbackHttp(const std::string& address, uint16_t port, Handler handler) : handler_(std::move(handler)) {
  const bool v6 = address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    bind_error_ = errno;
    return;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
    // Saved before close, which may change errno.
    bind_error_ = errno;
    ::close(fd);
    return;
  }
  // getsockname reads this as the buffer's size. It is asked for the port because binding to port
  // 0 lets the system choose one.
  length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // Set before the thread starts, since accept_loop polls it.
  listener_ = fd;
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttp::~LoopbackHttp() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // Once the acceptor is joined no thread can be added. The joins happen without the lock, because
  // serve needs it to record its request.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  if (listener_ >= 0) ::close(listener_);
}

std::vector<HttpRequestSeen> LoopbackHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttp::accept_loop() {
  while (readable(listener_, stop_)) {
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, connection] { serve(connection); });
  }
}

void LoopbackHttp::serve(int connection) {
  std::string data;
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    char chunk[4096];
    if (!readable(connection, stop_)) break;
    ssize_t n = ::read(connection, chunk, sizeof chunk);
    if (n <= 0) break;
    data.append(chunk, size_t(n));
  }
  if (end != std::string::npos) {
    HttpRequestSeen seen;
    size_t line_end = data.find("\r\n");
    std::string line = data.substr(0, line_end);
    size_t space = line.find(' ');
    seen.method = line.substr(0, space);
    // In "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so 8 - 3 - 1 = 4 characters are taken:
    // "/a?b".
    seen.target = line.substr(space + 1, line.rfind(' ') - space - 1);
    seen.headers = data.substr(line_end + 2, end - line_end - 2);
    // The reads above may already have taken in part of the body.
    seen.body = data.substr(end + 4);
    const size_t length = content_length(seen.headers);
    while (seen.body.size() < length && readable(connection, stop_)) {
      char chunk[4096];
      ssize_t n = ::read(connection, chunk, sizeof chunk);
      if (n <= 0) break;
      seen.body.append(chunk, size_t(n));
    }
    HttpReply reply = handler_(seen);
    {
      // Recorded before the reply is sent, so a client holding its answer finds its request in
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nContent-Type: " + reply.type + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + (seen.method == "HEAD" ? std::string() : reply.body);
    for (size_t sent = 0; sent < out.size();) {
      // send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an error
      // instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
  }
  ::close(connection);
}

}  // namespace qm::testing
