// The relay between admitted devices: topics, their members, and a bounded outgoing queue per client.
// The relay reads only the fields that route a message; what devices put in "data" is theirs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "home_server/limits.h"
#include "records/value.h"

namespace qm::home_server {

inline constexpr std::string_view kLogTarget = "quill_moor_lib::home_server";
inline constexpr std::string_view kHelloTopic = "quillmoor-home-hello";

inline constexpr size_t kMaxClients = 256;
inline constexpr size_t kMaxHelloClients = 16;
inline constexpr size_t kMaxHelloClientsPerAddress = 3;
inline constexpr size_t kMaxTopicsPerClient = 2048;
inline constexpr size_t kMaxTopicBytes = 512;
inline constexpr std::uint64_t kMaxQueuedBytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t kQueuedOverhead = 64;
inline constexpr size_t kMaxHelloMessageBytes = 16 * 1024;
inline constexpr size_t kMaxHelloTextMessages = 12;
inline constexpr std::string_view kPong = R"({"type":"pong"})";

// A client's outgoing texts. The relay pushes under its lock; the connection's writer pops. It is
// unbounded by itself: `queued_bytes` is what bounds it.
class ClientQueue {
 public:
  explicit ClientQueue(boost::asio::any_io_executor executor) : wake_(executor, 1) {}

  void push(std::string text);
  // The sending side has gone (the client was dropped): the writer drains what is left, then closes.
  void close();
  std::optional<std::string> try_pop();
  bool closed() const;
  size_t size() const;
  // Waits until something was pushed or the queue closed (may wake spuriously).
  template <typename Token>
  auto async_wait(Token&& token) {
    return wake_.async_receive(std::forward<Token>(token));
  }

 private:
  void wake();
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
  bool closed_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// The relay's end of a client queue; dropping it closes the queue.
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<ClientQueue> queue) : queue_(std::move(queue)) {}
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept;
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender();
  void send(std::string text) const;

 private:
  std::shared_ptr<ClientQueue> queue_;
};

struct HomeClient {
  QueueSender queue;
  std::shared_ptr<std::atomic<std::uint64_t>> queued_bytes;
  std::set<std::string> topics;
  std::optional<IpAddress> address;
  bool hello_only = false;
};

struct RelayInner {
  std::map<std::uint64_t, HomeClient> clients;
  std::map<std::string, std::set<std::uint64_t>> rooms;  // a room exists only while it has members
};

// The relay's shared block, one per process.
struct RelayShared {
  std::atomic<std::uint64_t> next_client_id{0};
  std::mutex mutex;  // guards `inner`
  RelayInner inner;
};

std::optional<std::uint64_t> register_client(RelayShared& shared, QueueSender queue,
                                             std::shared_ptr<std::atomic<std::uint64_t>> queued_bytes,
                                             bool hello_only, std::optional<IpAddress> address);
void unregister_client(RelayShared& shared, std::uint64_t id);
// Removes the client from the tables and every room; its queue closes.
void drop_client(RelayInner& inner, std::uint64_t id);
void leave_room(std::map<std::string, std::set<std::uint64_t>>& rooms, const std::string& topic, std::uint64_t id);
// Queues a text unless that would take the client past 2 MiB (counting 64 bytes per message).
bool enqueue_frame(HomeClient& client, std::string text);
void send_to_client(RelayShared& shared, std::uint64_t id, std::string text);
// Handles one text message of client `sender`: subscribe, unsubscribe, publish or ping.
void relay_message(RelayShared& shared, std::uint64_t sender, std::string_view text);
// The usable topics of a message's "topics" array, in order.
std::vector<std::string> message_topics(const rec::Value& message);

}  // namespace qm::home_server
