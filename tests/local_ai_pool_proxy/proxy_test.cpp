/*
 * Runs real proxies over loopback sockets in one process, with an echo server standing in for the
 * worker behind them. Bytes go from a test socket to the client proxy, on to the serve proxy,
 * which wants the pool token first, and then to the echo server and back. The accepted() count of
 * the echo server shows whether a refused connection got through, and connection_count shows what
 * a proxy holds at the moment. Since proxies work on their own threads, tests wait for such counts
 * before taking the next step. The first tests cover the token, address and socket helpers alone.
 */
#include "local_ai/pool/proxy/proxy.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "local_ai/pool/proxy/sockets.h"
#include "local_ai_pool_proxy/echo_server.h"

namespace qm::local_ai::pool::proxy {
namespace {

using namespace std::chrono_literals;
using testing::closed_within;
using testing::connect_from;
using testing::EchoServer;
using testing::eventually;

const SocketAddress kOwner = SocketAddress::v4({127, 0, 0, 1}, 0);
const SocketAddress kLenderBind = SocketAddress::v4({127, 0, 0, 2}, 0);
const SocketAddress kOther = SocketAddress::v4({127, 0, 0, 3}, 0);

// Failures come back as marker texts, so the caller's EXPECT_EQ prints which half failed. Exactly
// text.size() bytes are awaited, for at most 5 seconds, so a silent relay fails the test instead
// of hanging it.
std::string roundtrip(int fd, const std::string& text) {
  if (!write_all(fd, text.data(), text.size())) return "<write failed>";
  std::string back(text.size(), '\0');
  auto deadline = std::chrono::steady_clock::now() + 5s;
  if (!read_exact_before(fd, reinterpret_cast<uint8_t*>(back.data()), back.size(), deadline)) return "<read failed>";
  return back;
}

TEST(PoolToken, HexTextRoundTripsAndIsRead) {
  auto token = random_pool_token().value();
  std::string hex = hex_token(token);
  // A token has 32 bytes, and two hex digits for each give 64.
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(parse_token_hex(hex), token);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(parse_token_hex(upper), token);
  EXPECT_NE(hex_token(random_pool_token().value()), hex);
}

TEST(PoolToken, RefusesTextsThatAreNotSixtyFourHexDigits) {
  std::string good(64, 'a');
  // The first two are one digit too short and one too long. The next two have the right length, 62
  // + 2 = 64, but hold a letter past f or a space, so a length check alone would accept them.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "g0",
                          std::string(62, 'a') + " 0", std::string()}) {
    EXPECT_FALSE(parse_token_hex(bad).has_value()) << bad;
  }
  EXPECT_TRUE(parse_token_hex(good).has_value());
}

TEST(PoolToken, MatchesOnlyTheSameBytes) {
  PoolToken token = random_pool_token().value();
  PoolToken copy = token;
  EXPECT_TRUE(token_matches(copy.data(), token));
  // One flipped bit in the first, a middle and the last byte: a comparison that skipped either end
  // would show here.
  for (size_t i : {size_t{0}, size_t{17}, size_t{31}}) {
    PoolToken other = token;
    other[i] ^= 1;
    EXPECT_FALSE(token_matches(other.data(), token)) << i;
  }
}

// Canonical text has lower-case IPv6 digits inside brackets, and an IPv4-mapped address keeps its
// mapped form. Port 0 is accepted, 65536 is one past the largest port, and host names are refused
// rather than looked up.
TEST(SocketAddressText, ReadsAndWritesCanonicalTexts) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:50052", "127.0.0.1:50052"},
                                          {"[FD00::1]:50052", "[fd00::1]:50052"},
                                          {"[::ffff:192.168.1.5]:1", "[::ffff:192.168.1.5]:1"},
                                          {"192.168.1.5:0", "192.168.1.5:0"},
                                          {"localhost:50052", ""},
                                          {"192.168.1.5", ""},
                                          {"192.168.1.5:65536", ""},
                                          {"192.168.1.5:-1", ""},
                                          {"fd00::1:50052", ""},
                                          {"[fd00::1]", ""},
                                          {"1.2.3:80", ""}}) {
    auto parsed = SocketAddress::parse(c.text);
    if (c.canonical.empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->text(), c.canonical);
    }
  }
}

std::string congestion_control(int fd) {
  char name[32] = {};
  socklen_t length = sizeof name;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0) return "<unreadable>";
  // The length is bounded by what the kernel returned, so the text need not end in a zero byte.
  return std::string(name, ::strnlen(name, length));
}

TEST(ProxySockets, LoopbackConnectionsRunRenoAndOthersKeepTheSystemChoice) {
  EchoServer echo;
  auto connected = connect_from(kOwner, echo.address());
  unpaced_on_loopback(connected.get());
  EXPECT_EQ(congestion_control(connected.get()), "reno");
  EXPECT_EQ(roundtrip(connected.get(), "still relays"), "still relays");

  Socket unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The system's choice differs between machines, so the test compares with the value read before
  // the call instead of a fixed name.
  const std::string before = congestion_control(unconnected.get());
  unpaced_on_loopback(unconnected.get());
  EXPECT_EQ(congestion_control(unconnected.get()), before);
}

// A lender (serve proxy in front of a worker) and an owner's client proxy in front of it.
struct Link {
  // The order of the members matters: serve is built from the worker's address and the token, so
  // both must come before it. Destruction runs in reverse, so the proxy goes before the worker it
  // relays to.
  EchoServer worker;
  PoolToken token = random_pool_token().value();
  // Peers get 500 ms to send their token, which keeps the tests of late tokens short.
  Proxy serve = start_serve_proxy(kLenderBind, worker.address(), token, 500ms).value();
};

TEST(PoolProxy, RelaysThroughClientAndServeProxies) {
  Link link;
  auto client = start_client_proxy(link.serve.address(), link.token).value();
  EXPECT_EQ(client.address().ip_text(), "127.0.0.1");
  EXPECT_NE(client.address().port(), 0);

  auto a = connect_from(kOwner, client.address());
  auto b = connect_from(kOwner, client.address());
  EXPECT_EQ(roundtrip(a.get(), "hello"), "hello");
  // 100000 bytes are more than the echo server's 65536-byte buffer, so this reply cannot come from
  // a single read.
  EXPECT_EQ(roundtrip(b.get(), std::string(100000, 'x')), std::string(100000, 'x'));
  EXPECT_EQ(roundtrip(a.get(), "again"), "again");
  // Two client connections make two worker connections: a's second message reuses its first one.
  EXPECT_EQ(link.worker.accepted(), 2);
}

// User plus system time of the whole process, so a spin on a proxy thread is counted although the
// test thread is asleep.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// With every descriptor taken, a queued connection keeps the listener readable: the accept thread
// must wait rather than spin, and serve the connection once descriptors are free again.
TEST(PoolProxy, RunningOutOfDescriptorsNeitherSpinsNorLosesTheQueuedConnection) {
  Link link;
  auto client = start_client_proxy(link.serve.address(), link.token).value();
  // Created and bound before the descriptors run out, because connecting later needs no new one in
  // this process.
  Socket a(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(a.get(), 0);
  ASSERT_EQ(::bind(a.get(), kOwner.raw(), kOwner.raw_length()), 0);

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit lowered = before;
  // A lower limit keeps the filling loop short. If the highest open descriptor is 20, the limit
  // becomes 84 and numbers up to 83 can still be handed out.
  lowered.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  // Shows that the loop ended at the process limit and not on some other failure of open.
  ASSERT_EQ(errno, EMFILE);

  // The kernel completes the handshake from the listen queue, so this succeeds while the proxy has
  // no descriptor to accept with.
  ASSERT_EQ(::connect(a.get(), client.address().raw(), client.address().raw_length()), 0);
  // A spinning accept loop would burn most of this second on a core; a waiting one next to nothing.
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = process_cpu_seconds() - cpu_before;

  // The descriptors must be free again before the round trip, since the relay needs new ones at
  // both proxies.
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_LT(cpu, 0.25 * wall);
  EXPECT_EQ(roundtrip(a.get(), "queued"), "queued");
  EXPECT_EQ(link.worker.accepted(), 1);
}

TEST(PoolProxy, ClientProxyWithAWrongTokenNeverReachesTheWorker) {
  Link link;
  PoolToken wrong = link.token;
  // One changed bit is enough. The client proxy still accepts the local connection; the refusal
  // happens at the serve proxy and reaches the test as a close.
  wrong[5] ^= 0x40;
  auto client = start_client_proxy(link.serve.address(), wrong).value();
  auto a = connect_from(kOwner, client.address());
  write_all(a.get(), "data", 4);
  EXPECT_TRUE(closed_within(a.get(), 3s));
  EXPECT_EQ(link.worker.accepted(), 0);
}

TEST(PoolProxy, ServeSideClosesLateShortAndWrongTokens) {
  Link link;
  // Sends nothing: closed once the deadline passes.
  auto silent = connect_from(kOther, link.serve.address());
  // 31 bytes, then the sender closes its side: closed at once.
  auto short_token = connect_from(kOther, link.serve.address());
  write_all(short_token.get(), link.token.data(), 31);
  ::shutdown(short_token.get(), SHUT_WR);
  // The 300 ms wait is shorter than the 500 ms token deadline, so the deadline cannot be what
  // closes this one.
  EXPECT_TRUE(closed_within(short_token.get(), 300ms));
  // 32 wrong bytes followed by traffic.
  auto wrong = connect_from(kOther, link.serve.address());
  PoolToken bad = link.token;
  // Only the last byte differs, so the token can be refused only after all 32 bytes are compared.
  bad[31] ^= 1;
  write_all(wrong.get(), bad.data(), bad.size());
  write_all(wrong.get(), "rpc", 3);
  EXPECT_TRUE(closed_within(wrong.get(), 2s));
  // A slow sender: part of the token, then nothing.
  auto slow = connect_from(kOther, link.serve.address());
  write_all(slow.get(), link.token.data(), 10);

  EXPECT_TRUE(closed_within(silent.get(), 3s));
  EXPECT_TRUE(closed_within(slow.get(), 3s));
  EXPECT_EQ(link.worker.accepted(), 0);
  // Awaited, because a peer can see its close before the proxy has dropped the connection from its
  // count.
  EXPECT_TRUE(eventually([&] { return connection_count(*link.serve.shared()) == 0; }));
}

TEST(PoolProxy, AdmissionLimitsOnConnectionsStillOwingTheirToken) {
  EchoServer worker;
  PoolToken token = random_pool_token().value();
  // The 10 s deadline leaves time to fill the waiting places before the first ones expire.
  auto serve = start_serve_proxy(kLenderBind, worker.address(), token, 10s).value();

  // Four admitted connections from one address do not count as waiting.
  std::vector<Socket> admitted;
  for (int i = 0; i < 4; ++i) {
    admitted.push_back(connect_from(kOther, serve.address()));
    write_all(admitted.back().get(), token.data(), token.size());
    // The echoed reply proves that the token was accepted, so this connection has stopped waiting
    // before the next one is made.
    EXPECT_EQ(roundtrip(admitted.back().get(), "ok"), "ok");
  }
  // Four waiting from 127.0.0.3, then a fifth from there is refused while one from 127.0.0.4 is not.
  std::vector<Socket> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(connect_from(kOther, serve.address()));
  // 4 admitted + 4 waiting = 8. Without this wait the fifth could arrive before the others are
  // counted.
  ASSERT_TRUE(eventually([&] { return connection_count(*serve.shared()) == 8; }));
  auto fifth = connect_from(kOther, serve.address());
  EXPECT_TRUE(closed_within(fifth.get(), 2s));
  for (uint8_t host = 4; waiting.size() < 16; ++host) {
    waiting.push_back(connect_from(SocketAddress::v4({127, 0, 0, host}, 0), serve.address()));
    ASSERT_TRUE(eventually([&] { return connection_count(*serve.shared()) == 4 + waiting.size(); }));
  }
  // A zero wait asks whether the connection is closed already, without giving it time to expire.
  for (const auto& w : waiting) EXPECT_FALSE(closed_within(w.get(), 0ms));
  // Sixteen waiting: the seventeenth is refused, whichever address it comes from.
  auto seventeenth = connect_from(SocketAddress::v4({127, 0, 0, 99}, 0), serve.address());
  EXPECT_TRUE(closed_within(seventeenth.get(), 2s));
  // One that sends its token frees a waiting place.
  write_all(waiting.back().get(), token.data(), token.size());
  EXPECT_EQ(roundtrip(waiting.back().get(), "ok"), "ok");
  auto next = connect_from(SocketAddress::v4({127, 0, 0, 99}, 0), serve.address());
  EXPECT_FALSE(closed_within(next.get(), 200ms));
  // The four admitted at first and the one that sent its token late; neither refused nor waiting
  // connections reach the worker.
  EXPECT_EQ(worker.accepted(), 5);
}

TEST(PoolProxy, RefusesTheSixtyFifthConnection) {
  // A plain echo server plays the lender, so nothing checks the random token and the connections
  // stay open.
  EchoServer lender;
  auto client = start_client_proxy(lender.address(), random_pool_token().value()).value();
  std::vector<Socket> open;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    open.push_back(connect_from(kOwner, client.address()));
    // Waiting for each count makes sure that the places are really taken before the extra
    // connection arrives.
    ASSERT_TRUE(eventually([&] { return connection_count(*client.shared()) == i + 1; }));
  }
  auto extra = connect_from(kOwner, client.address());
  EXPECT_TRUE(closed_within(extra.get(), 2s));
  EXPECT_EQ(connection_count(*client.shared()), kMaxConnections);
}

TEST(PoolProxy, StoppingClosesEveryRelayAtBothEnds) {
  Link link;
  auto client = start_client_proxy(link.serve.address(), link.token).value();
  auto a = connect_from(kOwner, client.address());
  EXPECT_EQ(roundtrip(a.get(), "x"), "x");
  link.serve.stop();
  // Only the serve proxy was stopped; its close has to travel through the client proxy to reach
  // this socket.
  EXPECT_TRUE(closed_within(a.get(), 2s));
  EXPECT_TRUE(eventually([&] { return link.worker.finished() == 1; }));
  // A stopped proxy no longer listens.
  auto later = connect_from(kOther, link.serve.address());
  // Two outcomes pass: the connect fails and gives an empty Socket, or the connection is made but
  // closed within 200 ms.
  EXPECT_FALSE(later.valid() && !closed_within(later.get(), 200ms));
}

TEST(PoolProxy, ExitClosesTheConnectionsOfEveryRunningProxy) {
  Link link;
  auto a = connect_from(kOther, link.serve.address());
  write_all(a.get(), link.token.data(), link.token.size());
  EXPECT_EQ(roundtrip(a.get(), "x"), "x");
  close_running_proxies();
  EXPECT_TRUE(closed_within(a.get(), 2s));
  // Closing also empties the process-wide list, which other tests use to start from a known count.
  EXPECT_EQ(running_proxy_entries(), 0u);
}

TEST(PoolProxy, ADroppedProxyLeavesTheListWhenTheNextOneRegisters) {
  // The list is shared by the whole process, so entries left by earlier tests are cleared before
  // counting.
  close_running_proxies();
  {
    EchoServer worker;
    auto first = start_serve_proxy(kLenderBind, worker.address(), random_pool_token().value()).value();
    EXPECT_EQ(running_proxy_entries(), 1u);
  }
  // The first proxy is gone but its entry is still listed. The next registration removes it, so
  // the count below is 1 and not 2.
  EXPECT_EQ(running_proxy_entries(), 1u);
  EchoServer worker;
  auto second = start_serve_proxy(kLenderBind, worker.address(), random_pool_token().value()).value();
  EXPECT_EQ(running_proxy_entries(), 1u);
}

TEST(PoolProxy, BindFailureNamesTheAddress) {
  EchoServer worker;
  auto first = start_serve_proxy(kLenderBind, worker.address(), random_pool_token().value()).value();
  // first.address() carries the port the kernel chose, so this bind is sure to collide. The
  // failure comes back as a result holding a message.
  auto second = start_serve_proxy(first.address(), worker.address(), random_pool_token().value());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.message(), "cannot listen on " + first.address().text() + ": Address already in use");
}

}  // namespace
}  // namespace qm::local_ai::pool::proxy
