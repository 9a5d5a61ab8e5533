// Loopback clients for the home server tests: a device's WebSocket upgrade with or without a proof,
// plain TCP connections, and a server fixture on a private runtime with a fake sleep inhibitor.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/ids.h"
#include "home_server/auth.h"
#include "home_server/commands.h"
#include "net_runtime/runtime.h"
#include "support/eventually.h"

namespace qm::home_server::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

inline asio::io_context& client_io() {
  static asio::io_context io;
  return io;
}

// A TCP connection to the server from the loopback address `from`; reads give up after 20 s.
inline tcp::socket open_from(std::uint16_t port, const char* from = "127.0.0.1") {
  tcp::socket socket(client_io());
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval timeout{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return socket;
}

// True when the server has closed the connection (end of stream or reset) within `wait`, false when it
// is still open or sent bytes. The wait is a poll of its own: asio's blocking reads retry after the
// socket's receive time-out, so that time-out alone would not end them.
inline bool closed_by_server(tcp::socket& socket, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  pollfd ready{socket.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  error_code ec;
  size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

// The query with which a device proves it holds `token`.
inline std::string proof_query(const std::string& token, std::uint64_t ts = now_millis()) {
  std::string nonce = to_hex(random_bytes(16));
  std::string stamp = std::to_string(ts);
  std::string proof = to_hex(hmac_sha256(token, std::string(kQueryProofLabel) + "\n" + stamp + "\n" + nonce));
  return "ts=" + stamp + "&nonce=" + nonce + "&proof=" + proof;
}

struct Device {
  int status = 0;  // 101 when upgraded
  std::map<std::string, std::string> headers;
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  std::shared_ptr<std::atomic<int>> pings = std::make_shared<std::atomic<int>>(0);  // ping frames received

  void send(const std::string& text) {
    ws->text(true);
    ws->write(asio::buffer(text));
  }
  // The next text message; empty with `ec` set when the connection ended.
  std::string read(error_code* ec_out = nullptr) {
    beast::flat_buffer buffer;
    error_code ec;
    ws->read(buffer, ec);
    if (ec_out) *ec_out = ec;
    if (ec) return {};
    return beast::buffers_to_string(buffer.data());
  }
  // Whether the connection ends before any further message arrives.
  bool ends() {
    error_code ec;
    std::string text = read(&ec);
    return ec && ec != asio::error::would_block && ec != asio::error::try_again;
  }
  // A round trip that proves every earlier message of this device was handled.
  void barrier() {
    send(R"({"type":"ping"})");
    EXPECT_EQ(read(), R"({"type":"pong"})");
  }
};

inline Device upgrade(std::uint16_t port, const std::string& query, const char* from = "127.0.0.1") {
  Device device;
  device.ws = std::make_unique<websocket::stream<tcp::socket>>(open_from(port, from));
  device.ws->control_callback([pings = device.pings](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++*pings;
  });
  websocket::response_type res;
  error_code ec;
  device.ws->handshake(res, "127.0.0.1", query.empty() ? "/" : "/?" + query, ec);
  device.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    device.headers[name] = std::string(f.value());
  }
  return device;
}

// Waits (polling) until `done` holds; false after 20 s.
inline bool eventually(const std::function<bool()>& done) { return ::qm::test::eventually(done, std::chrono::seconds(20)); }

// Records what keep-awake asked of the system.
class FakeInhibitor : public SleepInhibitor {
 public:
  bool inhibit() override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    thread_name = name;
    ++requests;
    if (refuse) return false;
    held = true;
    return true;
  }
  void release() override {
    std::lock_guard lock(mutex);
    held = false;
    ++releases;
  }
  std::mutex mutex;
  bool refuse = false;
  bool held = false;
  int requests = 0;
  int releases = 0;
  std::string thread_name;
};

class HomeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { make_state(HomeTimings{}); }

  void make_state(HomeTimings timings) {
    if (state_) (void)home_server_stop(*state_);
    HomeServerOptions options;
    options.runtime = runtime_.get();
    options.bind_address = "127.0.0.1";
    options.timings = timings;
    options.inhibitor = inhibitor_;
    state_ = std::make_shared<HomeServerState>(std::move(options));
  }

  void TearDown() override {
    if (state_) (void)home_server_stop(*state_);
    runtime_->stop();
  }

  HomeServerInfo start() {
    auto info = home_server_start(*state_, 0);
    EXPECT_TRUE(info) << info.message();
    return info.value();
  }

  // Restarts on a fresh state whose waits `adjust` shortens.
  HomeServerInfo start_with(const std::function<void(HomeTimings&)>& adjust) {
    HomeTimings timings;
    adjust(timings);
    make_state(timings);
    return start();
  }

  HomeServerInfo status() { return home_server_status(*state_).value(); }

  std::unique_ptr<net::Runtime> runtime_ = std::make_unique<net::Runtime>(net::Runtime::Options{"home-test", 2});
  std::shared_ptr<FakeInhibitor> inhibitor_ = std::make_shared<FakeInhibitor>();
  std::shared_ptr<HomeServerState> state_;
};

}  // namespace qm::home_server::test
