// A device's WebSocket session with the running home server, through its whole serving loop on
// loopback: the upgrade (with a proof of the token, or the pairing hello alone), then the input's
// frames, then a close frame and the end of the sending side; the server's frames are read until it
// closes the connection.
//
// The input's first byte is its mode: bit 0 upgrades for the pairing hello alone, bit 1 sends the
// rest as raw bytes on the wire (any lengths, masks, reserved bits). Otherwise the rest is frames, one
// per line: the line's first byte is the frame's flags (low nibble the opcode, 0x80 FIN, 0x40 RSV1,
// 0x20 sent without a mask, 0x10 the length in its 64-bit form) and the rest its payload, which is
// masked here, so the fuzzer edits plain text: messages for the relay, challenges, close codes.
//
// Nothing may crash, leak or corrupt memory, and: every upgrade is accepted; every frame the server
// sends is well formed (no mask, no reserved bit, a known opcode, UTF-8 text); the server closes the
// connection; once closed, the device has left the relay's tables.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/ids.h"
#include "home_server/auth.h"
#include "home_server/commands.h"
#include "net_runtime/runtime.h"

using namespace qm::home_server;

namespace {

constexpr int kPatienceMs = 20'000;  // a loaded machine may be slow; longer than this is a hang

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Running {
  std::unique_ptr<qm::net::Runtime> runtime;
  std::shared_ptr<HomeServerState> state;
  std::uint16_t port = 0;
  std::string token;
};

Running& server() {
  static Running* running = [] {
    auto* r = new Running;
    r->runtime = std::make_unique<qm::net::Runtime>(qm::net::Runtime::Options{"home-fuzz", 2});
    HomeServerOptions options;
    options.runtime = r->runtime.get();
    options.bind_address = "127.0.0.1";
    // Pings often enough that the writer sends them between the answers.
    options.timings.ping_interval = std::chrono::milliseconds(50);
    options.timings.send_timeout = std::chrono::milliseconds(5000);
    r->state = std::make_shared<HomeServerState>(std::move(options));
    auto info = home_server_start(*r->state, 0);
    if (!info || !info->port || !info->token) fault("the home server did not start");
    r->port = *info->port;
    r->token = *info->token;
    return r;
  }();
  return *running;
}

// The query with which a device proves it holds `token`.
std::string proof_query(const std::string& token) {
  const std::string nonce = qm::to_hex(qm::random_bytes(16));
  const std::string stamp = std::to_string(now_millis());
  const std::string proof =
      qm::to_hex(hmac_sha256(token, std::string(kQueryProofLabel) + "\n" + stamp + "\n" + nonce));
  return "ts=" + stamp + "&nonce=" + nonce + "&proof=" + proof;
}

// One client frame: `flags` as described above, `payload` masked unless the flags say otherwise.
std::string frame(unsigned char flags, std::string_view payload, std::uint32_t mask_seed) {
  std::string out;
  out.push_back(static_cast<char>((flags & 0xc0) | (flags & 0x0f)));
  const bool masked = !(flags & 0x20);
  const unsigned char mask_bit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (flags & 0x10 || n > 0xffff) {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  } else if (n > 125) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | n));
  }
  unsigned char key[4] = {static_cast<unsigned char>(mask_seed), static_cast<unsigned char>(mask_seed >> 8),
                          static_cast<unsigned char>(0x5a ^ (mask_seed >> 16)), 0xc3};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(masked ? payload[i] ^ static_cast<char>(key[i % 4]) : payload[i]));
  return out;
}

// The wire bytes of the input after its mode byte.
std::string client_bytes(bool raw, std::string_view rest) {
  if (raw) return std::string(rest);
  std::string out;
  std::uint32_t index = 0;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    out += frame(static_cast<unsigned char>(line[0]), line.substr(1), index++ * 0x9e3779b9u);
  }
  return out;
}

// poll() on one descriptor within `timeout_ms`, resumed after signals (libFuzzer's timer sends
// them); the events that came, 0 when none did in time.
short wait_for(int fd, short events, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd wait{fd, events, 0};
    const int n = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return wait.revents;
    if (n == 0 || errno != EINTR) return 0;
  }
}

// A failed send or receive that is worth repeating.
bool try_again(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fault("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Interrupted, the connection goes on being made.
    int error = errno;
    socklen_t length = sizeof error;
    if (error == EINTR && wait_for(fd, POLLOUT, kPatienceMs)) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) fault("the server refused a connection");
  }
  return fd;
}

// The upgrade; aborts unless the server answers 101. Nothing is sent before that answer, as the
// protocol asks of a client.
void upgrade(int fd, const std::string& query) {
  const std::string request = "GET /?" + query +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (std::string_view rest = request; !rest.empty();) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
    else if (!try_again(n)) fault("the upgrade was not sent");
  }
  std::string answer;
  char byte;
  // One byte at a time, so nothing after the answer's header is taken from the frames that follow.
  while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
    if (!wait_for(fd, POLLIN, kPatienceMs)) fault("no answer to the upgrade");
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (try_again(n)) continue;
    if (n != 1) fault("the server closed the connection before answering the upgrade");
    answer.push_back(byte);
  }
  if (answer.rfind("HTTP/1.1 101", 0) != 0) {
    std::fprintf(stderr, "%s", answer.c_str());
    fault("the upgrade was refused");
  }
}

// Sends everything while reading what the server sends (so neither side stalls on a full buffer),
// then ends the sending side and reads until the server closes. What the server sent.
std::string converse(int fd, std::string_view out) {
  std::string in;
  char buffer[16384];
  bool sending = true;
  for (;;) {
    if (sending && out.empty()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    const short ready = wait_for(fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), kPatienceMs);
    if (!ready) fault("the server did not close the connection");
    if (ready & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && !try_again(n))) return in;
      if (n > 0) in.append(buffer, static_cast<size_t>(n));
    }
    if (sending && (ready & POLLOUT)) {
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) out.remove_prefix(static_cast<size_t>(n));
      else if (n < 0 && !try_again(n)) sending = false;  // the server has gone
    }
  }
}

// The server's frames are well formed; a last frame cut short (the server gave up writing) is not
// judged.
void check_server_frames(std::string_view in) {
  std::string text;  // the text message being assembled
  bool in_text = false;
  while (in.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(in[0]);
    const auto b1 = static_cast<unsigned char>(in[1]);
    if (b0 & 0x70) fault("the server set a reserved bit");
    if (b1 & 0x80) fault("the server masked a frame");
    const unsigned opcode = b0 & 0x0f;
    const bool fin = b0 & 0x80;
    if (opcode != 0 && opcode != 1 && opcode != 2 && opcode != 8 && opcode != 9 && opcode != 10)
      fault("the server sent an unknown opcode");
    if (opcode >= 8 && (!fin || (b1 & 0x7f) > 125)) fault("the server sent a fragmented or long control frame");
    size_t at = 2;
    std::uint64_t n = b1 & 0x7f;
    const size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (in.size() < at + extra) return;
    if (extra) {
      n = 0;
      for (size_t i = 0; i < extra; ++i) n = n << 8 | static_cast<unsigned char>(in[at + i]);
      at += extra;
    }
    if (in.size() - at < n) return;
    const std::string_view payload = in.substr(at, n);
    in.remove_prefix(at + n);
    if (opcode == 1 || (opcode == 0 && in_text)) {
      text.append(payload);
      in_text = !fin;
      if (fin) {
        if (!boost::beast::websocket::detail::check_utf8(text.data(), text.size()))
          fault("the server sent text that is not UTF-8");
        text.clear();
      }
    }
  }
}

// The closed device leaves the relay's tables (its session may end just after the socket closed).
void check_tables_empty(HomeServerState& state) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  for (;;) {
    {
      std::lock_guard lock(state.shared->mutex);
      if (state.shared->inner.clients.empty() && state.shared->inner.rooms.empty()) return;
    }
    if (std::chrono::steady_clock::now() > until) fault("a closed device stayed in the relay's tables");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  Running& running = server();
  const bool hello_only = data[0] & 1;
  const bool raw = data[0] & 2;
  std::string out = client_bytes(raw, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  out += frame(0x88, std::string("\x03\xe8", 2), 0x1234567);  // close, 1000

  // Every run proves with a fresh nonce; the nonces of earlier runs are forgotten so thousands of runs
  // a minute stay under the cache's cap.
  if (auto server = running.state->server.lock(); server && **server) (**server)->nonces.clear();
  const int fd = connect_loopback(running.port);
  upgrade(fd, hello_only ? "hello=1" : proof_query(running.token));
  const std::string in = converse(fd, out);
  ::close(fd);
  check_server_frames(in);
  check_tables_empty(*running.state);
  return 0;
}
