// A small HTTP/1.1 server on a loopback address for the desktop tests: one request per
// connection, answered by a handler, each connection on a thread of its own (a web view may open
// connections it sends nothing on).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

struct HttpReply {
  int status = 200;
  std::string type = "text/plain";
  std::string body;
};

struct HttpRequestSeen {
  std::string method;
  std::string target;  // the path and query as sent
  std::string headers;  // the header lines as sent
  std::string body;     // as long as its Content-Length says
};

class LoopbackHttp {
 public:
  using Handler = std::function<HttpReply(const HttpRequestSeen&)>;
  // Listens on `address` ("127.0.0.1" or "::1") and `port` (0: any free port). When the address
  // cannot be bound, listening() is false and bind_error() is the errno.
  LoopbackHttp(const std::string& address, uint16_t port, Handler handler);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  bool listening() const { return listener_ >= 0; }
  int bind_error() const { return bind_error_; }
  uint16_t port() const { return port_; }
  std::vector<HttpRequestSeen> requests() const;

 private:
  void accept_loop();
  void serve(int connection);

  Handler handler_;
  int listener_ = -1;
  int bind_error_ = 0;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<HttpRequestSeen> requests_;
};

}  // namespace qm::testing
