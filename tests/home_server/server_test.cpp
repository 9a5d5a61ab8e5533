// The server over loopback: upgrades admitted by proof or hello and refused otherwise, the pools and
// the admission deadline on real connections, and the relay between devices.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "home_server/server.h"
#include "tests/home_server/client.h"

namespace qm::home_server::test {
namespace {

using namespace std::chrono_literals;

class Server : public HomeServerTest {
 protected:
  // A device that proved the token, upgraded.
  static Device proven(const HomeServerInfo& info, const char* from = "127.0.0.1") {
    auto device = upgrade(*info.port, proof_query(*info.token), from);
    EXPECT_EQ(device.status, 101);
    return device;
  }
};

TEST_F(Server, RelaysByTopicBetweenThreeDevices) {
  auto info = start();
  auto a = upgrade(*info.port, proof_query(*info.token));
  auto b = upgrade(*info.port, proof_query(*info.token), "127.0.0.2");
  auto c = upgrade(*info.port, proof_query(*info.token), "127.0.0.3");
  ASSERT_EQ(a.status, 101);
  ASSERT_EQ(b.status, 101);
  ASSERT_EQ(c.status, 101);
  EXPECT_FALSE(a.headers.contains("connection") && a.headers["connection"] == "close");

  const std::string pub = R"({"type":"publish","topic":"room-1","data":{"z":1,"a":"x"}})";
  a.send(pub);  // not subscribed yet: reaches nobody
  a.barrier();
  for (auto* d : {&a, &b}) d->send(R"({"type":"subscribe","topics":["room-1"]})");
  c.send(R"({"type":"subscribe","topics":["room-2"]})");
  for (auto* d : {&a, &b, &c}) d->barrier();
  EXPECT_TRUE(eventually([&] { return status().clients == 3 && status().rooms == 2; }));

  a.send(pub);
  EXPECT_EQ(a.read(), pub);
  EXPECT_EQ(b.read(), pub);
  c.barrier();  // the pong comes first: c got nothing

  const std::string other = R"({"type":"publish","topic":"room-2","data":[1]})";
  c.send(other);
  EXPECT_EQ(c.read(), other);
  b.barrier();
}

TEST_F(Server, AnswersChallengesOfAuthenticatedDevices) {
  auto info = start();
  auto device = proven(info);
  device.send(R"({"type":"home.challenge","nonce":"abcdefgh12345678"})");
  EXPECT_EQ(device.read(),
            R"({"mac":")" + home_challenge_mac(*info.token, "abcdefgh12345678") + R"(","type":"home.proof"})");
  device.send(R"({"type":"home.challenge","nonce":"short"})");  // not a challenge: ignored
  device.barrier();
}

TEST_F(Server, RefusesUpgradesWithoutAValidProof) {
  auto info = start();
  const std::string& token = *info.token;
  std::string wrong = proof_query(token);
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  std::string upper = proof_query(token);
  for (size_t i = upper.find("proof=") + 6; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    std::string name;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"wrong proof", wrong},
      {"hello with a wrong proof", "hello=1&" + wrong},
      {"upper-case proof", upper},
      {"stale", proof_query(token, now_millis() - 400'000)},
      {"other token", proof_query("ffffffffffffffffffffffffffffffff")},
  };
  for (const auto& c : cases) {
    auto device = upgrade(*info.port, c.query);
    EXPECT_EQ(device.status, 401) << c.name;
    EXPECT_EQ(device.headers["connection"], "close") << c.name;
    EXPECT_TRUE(closed_by_server(device.ws->next_layer())) << c.name;
  }
  std::string once = proof_query(token);
  EXPECT_EQ(upgrade(*info.port, once).status, 101);
  auto replay = upgrade(*info.port, once, "127.0.0.2");
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.headers["connection"], "close");
}

TEST_F(Server, OtherRequestsAreRefusedAndClosed) {
  auto info = start();
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"BREW / HTCPCP\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto socket = open_from(*info.port);
    asio::write(socket, asio::buffer(c.request));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    error_code ec;
    http::read(socket, buffer, res, ec);
    ASSERT_FALSE(ec) << c.request << ": " << ec.message();
    EXPECT_EQ(res.result_int(), c.status) << c.request;
    EXPECT_EQ(res[http::field::connection], "close") << c.request;
    EXPECT_TRUE(closed_by_server(socket)) << c.request;
  }
}

TEST_F(Server, UnadmittedConnectionsAreCappedPerAddressAndInTotal) {
  auto info = start();
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(open_from(*info.port, "127.0.0.2"));
  auto fifth = open_from(*info.port, "127.0.0.2");
  EXPECT_TRUE(closed_by_server(fifth));
  for (int a = 3; idle.size() < 32; ++a) {
    std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 4 && idle.size() < 32; ++i) idle.push_back(open_from(*info.port, from.c_str()));
  }
  auto over = open_from(*info.port, "127.0.0.40");
  EXPECT_TRUE(closed_by_server(over));
  // The idle ones still wait for their deadline.
  error_code ec;
  char byte;
  idle.front().non_blocking(true);
  idle.front().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST_F(Server, AConnectionWithoutAnAdmittedRequestEndsAtItsDeadline) {
  auto info = start_with([](HomeTimings& t) {
    t.admission_deadline = 300ms;
  });
  auto device = proven(info);
  auto silent = open_from(*info.port, "127.0.0.2");
  auto slow = open_from(*info.port, "127.0.0.3");
  asio::write(slow, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: 127")));
  EXPECT_TRUE(closed_by_server(silent));
  EXPECT_TRUE(closed_by_server(slow));
  device.barrier();  // upgraded in time: still open after the others' deadline
}

TEST_F(Server, AdmittedConnectionsAreCappedPerAddress) {
  auto info = start();
  std::vector<Device> devices;
  for (int i = 0; i < 16; ++i) {
    devices.push_back(upgrade(*info.port, proof_query(*info.token), "127.0.0.5"));
    ASSERT_EQ(devices.back().status, 101) << i;
  }
  std::string query = proof_query(*info.token);
  auto refused = upgrade(*info.port, query, "127.0.0.5");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers["connection"], "close");
  // Its proof was valid, so its nonce is spent.
  EXPECT_EQ(upgrade(*info.port, query, "127.0.0.6").status, 401);
  EXPECT_EQ(upgrade(*info.port, proof_query(*info.token), "127.0.0.6").status, 101);
}

TEST_F(Server, HelloOnlyDevicesAreConfinedAndNamedByAddress) {
  auto info = start();
  auto page = upgrade(*info.port, proof_query(*info.token));
  auto device = upgrade(*info.port, "hello=1", "127.0.0.7");
  ASSERT_EQ(page.status, 101);
  ASSERT_EQ(device.status, 101);
  page.send(R"({"type":"subscribe","topics":["quillmoor-home-hello"]})");
  page.barrier();
  device.send(R"({"type":"subscribe","topics":["quillmoor-home-hello"]})");
  device.send(R"({"type":"home.challenge","nonce":"abcdefgh12345678"})");  // no token: not answered
  device.barrier();
  device.send(R"({"type":"publish","topic":"quillmoor-home-hello","data":{"src":"10.9.8.7","k":"v"}})");
  const std::string named = R"({"data":{"k":"v","src":"127.0.0.7"},"topic":"quillmoor-home-hello","type":"publish"})";
  EXPECT_EQ(page.read(), named);
  EXPECT_EQ(device.read(), named);
}

TEST_F(Server, AHelloOnlyDevicesThirteenthMessageEndsIt) {
  auto info = start();
  auto device = upgrade(*info.port, "hello=1");
  ASSERT_EQ(device.status, 101);
  for (int i = 0; i < 12; ++i) device.barrier();  // 12 text messages, each answered
  device.send(R"({"type":"ping"})");
  EXPECT_TRUE(device.ends());
}

TEST_F(Server, SilentDevicesAreDisconnected) {
  auto info = start_with([](HomeTimings& t) {
    t.hello_gap = 200ms;
    t.idle_wait = 300ms;
  });
  auto hello = upgrade(*info.port, "hello=1");
  auto device = upgrade(*info.port, proof_query(*info.token));
  ASSERT_EQ(hello.status, 101);
  ASSERT_EQ(device.status, 101);
  EXPECT_TRUE(hello.ends());
  EXPECT_TRUE(device.ends());
  EXPECT_TRUE(eventually([&] { return status().clients == 0; }));
}

TEST_F(Server, AHelloOnlyDevicesWholeLifeIsBounded) {
  auto info = start_with([](HomeTimings& t) {
    t.hello_total = 300ms;
  });
  auto hello = upgrade(*info.port, "hello=1");
  ASSERT_EQ(hello.status, 101);
  // Talking keeps the gap short, but not past the whole allowance.
  error_code ec;
  for (int i = 0; i < 6 && !ec; ++i) {
    hello.send(R"({"type":"ping"})");
    hello.read(&ec);
  }
  if (!ec) {
    EXPECT_TRUE(hello.ends());
  }
}

TEST_F(Server, ThePingFramesOfTheServerArrive) {
  auto info = start_with([](HomeTimings& t) {
    t.ping_interval = 50ms;
  });
  auto device = proven(info);
  EXPECT_TRUE(eventually([&] {
    device.barrier();
    return device.pings->load() > 0;
  }));
}

TEST_F(Server, AMessageOverTheSizeLimitEndsTheConnection) {
  auto info = start();
  auto device = proven(info);
  device.send(std::string(kMaxMessageBytes + 1, ' '));
  EXPECT_TRUE(device.ends());
}

TEST_F(Server, StopClosesEveryDevice) {
  auto info = start();
  auto a = upgrade(*info.port, proof_query(*info.token));
  auto b = upgrade(*info.port, "hello=1");
  a.send(R"({"type":"subscribe","topics":["t"]})");
  a.barrier();
  b.barrier();
  auto stopped = home_server_stop(*state_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped.value().clients, 0u);
  EXPECT_EQ(stopped.value().rooms, 0u);
  error_code ec;
  a.read(&ec);
  EXPECT_EQ(ec, websocket::error::closed);
  b.read(&ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(a.ws->reason().code, websocket::close_code::going_away);
}

}  // namespace
}  // namespace qm::home_server::test
