// The relay's tables without sockets: registration caps, subscriptions, publication to a topic's
// members, the confinement of hello-only devices, pings and slow consumers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "home_server/relay.h"

namespace qm::home_server {
namespace {

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

class Relay : public ::testing::Test {
 protected:
  struct Client {
    std::uint64_t id = 0;
    std::shared_ptr<ClientQueue> queue;
    std::shared_ptr<std::atomic<std::uint64_t>> bytes;
  };

  std::optional<Client> add(bool hello_only = false, std::optional<IpAddress> address = std::nullopt) {
    Client c{0, std::make_shared<ClientQueue>(io_.get_executor()), std::make_shared<std::atomic<std::uint64_t>>(0)};
    auto id = register_client(shared_, QueueSender(c.queue), c.bytes, hello_only, address);
    if (!id) return std::nullopt;
    c.id = *id;
    return c;
  }

  static std::vector<std::string> drain(const Client& c) {
    std::vector<std::string> out;
    while (auto text = c.queue->try_pop()) {
      c.bytes->fetch_sub(text->size() + kQueuedOverhead);
      out.push_back(std::move(*text));
    }
    return out;
  }

  size_t topics_of(const Client& c) {
    std::lock_guard lock(shared_.mutex);
    return shared_.inner.clients.at(c.id).topics.size();
  }
  size_t rooms() {
    std::lock_guard lock(shared_.mutex);
    return shared_.inner.rooms.size();
  }
  bool registered(const Client& c) {
    std::lock_guard lock(shared_.mutex);
    return shared_.inner.clients.contains(c.id);
  }

  boost::asio::io_context io_;
  RelayShared shared_;
};

TEST_F(Relay, PublicationReachesTheTopicsMembersOnly) {
  auto a = *add(), b = *add(), c = *add();
  const std::string pub = R"({"type":"publish","topic":"t","data":{"z":1, "a":[2]}})";
  relay_message(shared_, a.id, pub);
  EXPECT_TRUE(drain(a).empty());  // not subscribed: reaches nobody
  relay_message(shared_, a.id, R"({"type":"subscribe","topics":["t"]})");
  relay_message(shared_, b.id, R"({"type":"subscribe","topics":["t","u"]})");
  relay_message(shared_, c.id, R"({"type":"subscribe","topics":["u"]})");
  EXPECT_EQ(rooms(), 2u);
  relay_message(shared_, a.id, pub);
  EXPECT_EQ(drain(a), std::vector<std::string>{pub});  // byte for byte, the publisher included
  EXPECT_EQ(drain(b), std::vector<std::string>{pub});
  EXPECT_TRUE(drain(c).empty());
  relay_message(shared_, c.id, R"({"type":"publish","topic":"t","data":1})");  // not a member of "t"
  EXPECT_TRUE(drain(a).empty());

  relay_message(shared_, b.id, R"({"type":"unsubscribe","topics":["t","u"]})");
  relay_message(shared_, a.id, pub);
  EXPECT_TRUE(drain(b).empty());
  relay_message(shared_, c.id, R"({"type":"unsubscribe","topics":["u"]})");
  EXPECT_EQ(rooms(), 1u);  // "u" lost its last member
  unregister_client(shared_, a.id);
  EXPECT_EQ(rooms(), 0u);
  EXPECT_TRUE(a.queue->closed());
}

TEST_F(Relay, IgnoresWhatItCannotRoute) {
  auto a = *add();
  for (const char* text : {"not json", "[1,2]", R"({"type":1})", R"({"type":"shout","topics":["t"]})",
                           R"({"type":"subscribe","topic":"t"})", R"({"type":"subscribe","topics":"t"})",
                           R"({"type":"publish","topic":5,"data":1})"}) {
    relay_message(shared_, a.id, text);
  }
  EXPECT_EQ(topics_of(a), 0u);
  EXPECT_TRUE(drain(a).empty());
}

TEST_F(Relay, TopicsAreBoundedInLengthAndNumber) {
  auto a = *add();
  nlohmann::json topics = nlohmann::json::array();
  topics.push_back(std::string(513, 'x'));
  topics.push_back("");
  topics.push_back(7);
  topics.push_back(std::string(512, 'y'));
  relay_message(shared_, a.id, nlohmann::json{{"type", "subscribe"}, {"topics", topics}}.dump());
  EXPECT_EQ(topics_of(a), 1u);
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 2050; ++i) many.push_back("t" + std::to_string(i));
  relay_message(shared_, a.id, nlohmann::json{{"type", "subscribe"}, {"topics", many}}.dump());
  EXPECT_EQ(topics_of(a), 2048u);
}

TEST_F(Relay, PingIsAnsweredWithPong) {
  auto a = *add();
  relay_message(shared_, a.id, R"({"type":"ping","extra":true})");
  EXPECT_EQ(drain(a), std::vector<std::string>{R"({"type":"pong"})"});
}

TEST_F(Relay, HelloOnlyDevicesStayInTheHelloTopicAndAreNamedByTheServer) {
  auto page = *add();
  auto device = *add(true, ip("192.168.1.20"));
  auto nameless = *add(true);
  const std::string hello(kHelloTopic);
  relay_message(shared_, page.id, R"({"type":"subscribe","topics":["quillmoor-home-hello","other"]})");
  relay_message(shared_, device.id, R"({"type":"subscribe","topics":["quillmoor-home-hello","other"]})");
  EXPECT_EQ(topics_of(device), 0u);  // a topic besides the hello topic: the whole message is ignored
  relay_message(shared_, device.id, R"({"type":"subscribe","topics":[]})");
  EXPECT_EQ(topics_of(device), 0u);
  relay_message(shared_, device.id, R"({"type":"subscribe","topics":["quillmoor-home-hello"]})");
  relay_message(shared_, nameless.id, R"({"type":"subscribe","topics":["quillmoor-home-hello"]})");
  EXPECT_EQ(topics_of(device), 1u);

  relay_message(shared_, device.id, R"({"type":"publish","topic":"quillmoor-home-hello","data":{"src":"1.2.3.4","b":1}})");
  const std::string named = R"({"data":{"b":1,"src":"192.168.1.20"},"topic":"quillmoor-home-hello","type":"publish"})";
  EXPECT_EQ(drain(page), std::vector<std::string>{named});
  EXPECT_EQ(drain(device), std::vector<std::string>{named});
  drain(nameless);
  relay_message(shared_, nameless.id, R"({"type":"publish","topic":"quillmoor-home-hello","data":{"src":"1.2.3.4"}})");
  EXPECT_EQ(drain(page), std::vector<std::string>{R"({"data":{},"topic":"quillmoor-home-hello","type":"publish"})"});
  drain(device);
  drain(nameless);

  // Not an object, another topic, or too long: ignored.
  relay_message(shared_, device.id, R"({"type":"publish","topic":"quillmoor-home-hello","data":"hi"})");
  relay_message(shared_, device.id, R"({"type":"publish","topic":"other","data":{}})");
  std::string padded = R"({"type":"publish","topic":"quillmoor-home-hello","data":{"p":")" + std::string(16'400, 'p') + "\"}}";
  relay_message(shared_, device.id, padded);
  EXPECT_TRUE(drain(page).empty());
  // An authenticated device's message of the same size is relayed as it came.
  relay_message(shared_, page.id, padded);
  EXPECT_EQ(drain(page), std::vector<std::string>{padded});
}

TEST_F(Relay, RegistrationCaps) {
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(*add(true, ip("10.0.0.1")));
  EXPECT_FALSE(add(true, ip("10.0.0.1")));  // a fourth hello-only device from one address
  EXPECT_TRUE(add(false, ip("10.0.0.1")));
  for (int i = 0; i < 13; ++i) clients.push_back(*add(true, std::nullopt));
  EXPECT_FALSE(add(true, ip("10.0.0.2")));  // 16 hello-only devices in all
  EXPECT_FALSE(add(true, std::nullopt));
  while (true) {
    auto c = add();
    if (!c) break;
    clients.push_back(std::move(*c));
  }
  std::lock_guard lock(shared_.mutex);
  EXPECT_EQ(shared_.inner.clients.size(), kMaxClients);
}

TEST_F(Relay, ASlowConsumerIsDisconnectedPastTwoMebibytes) {
  log::Capture capture;
  auto reader = *add(), stalled = *add();
  relay_message(shared_, reader.id, R"({"type":"subscribe","topics":["t"]})");
  relay_message(shared_, stalled.id, R"({"type":"subscribe","topics":["t"]})");
  const std::string pub = R"({"type":"publish","topic":"t","data":")" + std::string(100'000, 'd') + "\"}";
  const std::uint64_t cost = pub.size() + kQueuedOverhead;
  const std::uint64_t fits = kMaxQueuedBytes / cost;
  for (std::uint64_t i = 0; i < fits; ++i) {
    relay_message(shared_, reader.id, pub);
    drain(reader);
  }
  EXPECT_TRUE(registered(stalled));
  EXPECT_EQ(stalled.bytes->load(), fits * cost);
  relay_message(shared_, reader.id, pub);
  EXPECT_FALSE(registered(stalled));
  EXPECT_TRUE(registered(reader));
  EXPECT_TRUE(stalled.queue->closed());
  EXPECT_EQ(stalled.bytes->load(), fits * cost);  // the refused message was not counted
  EXPECT_EQ(capture.messages(log::Level::warn, kLogTarget),
            std::vector<std::string>{"[home-server] a device fell too far behind; disconnecting it"});
}

TEST_F(Relay, EnqueueCountsSixtyFourBytesPerMessage) {
  auto a = *add();
  std::lock_guard lock(shared_.mutex);
  HomeClient& client = shared_.inner.clients.at(a.id);
  EXPECT_TRUE(enqueue_frame(client, std::string(kMaxQueuedBytes - kQueuedOverhead, 'x')));
  EXPECT_FALSE(enqueue_frame(client, ""));
  EXPECT_EQ(a.bytes->load(), kMaxQueuedBytes);
}

}  // namespace
}  // namespace qm::home_server
