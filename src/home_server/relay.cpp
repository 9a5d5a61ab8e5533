/*
 * Routes text messages between clients through topic rooms and hands each client its outgoing
 * texts through a queue. relay_message parses a text, then under the shared mutex changes the
 * tables or queues a copy for each room member; the connection's writer pops the queue. Membership
 * is recorded twice, in a client's topics and in the rooms map, and both sides must change
 * together. Functions that take a RelayInner, a HomeClient or the rooms map expect the caller to
 * hold the shared mutex, which is not recursive. A queue's own mutex is taken after it.
 */
#include "home_server/relay.h"

#include "core/log.h"

namespace qm::home_server {

// ---- client queue ----

void ClientQueue::push(std::string text) {
  {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
  }
  wake();
}

void ClientQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake();
}

// An empty result means nothing is queued now, not that the queue is closed. The byte charge is
// left alone, so whoever pops must give back the text's size plus kQueuedOverhead.
std::optional<std::string> ClientQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (texts_.empty()) return std::nullopt;
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

bool ClientQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t ClientQueue::size() const {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

// The channel keeps one signal, so a wake sent between a writer's empty try_pop and its wait is
// not lost. A further one finds the channel full and is discarded.
void ClientQueue::wake() {
  // One pending wake is enough: the writer drains everything it finds.
  wake_.try_send(boost::system::error_code{});
}

QueueSender& QueueSender::operator=(QueueSender&& other) noexcept {
  if (this != &other) {
    // The old queue is closed first, as the destructor would do; otherwise its writer would never
    // learn that the sender has gone.
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

QueueSender::~QueueSender() {
  if (queue_) queue_->close();
}

void QueueSender::send(std::string text) const {
  if (queue_) queue_->push(std::move(text));
}

// ---- tables ----

std::optional<std::uint64_t> register_client(RelayShared& shared, QueueSender queue,
                                             std::shared_ptr<std::atomic<std::uint64_t>> queued_bytes,
                                             bool hello_only, std::optional<IpAddress> address) {
  std::lock_guard lock(shared.mutex);
  auto& clients = shared.inner.clients;
  // A refusal destroys the QueueSender parameter, which closes the queue. Counting and inserting
  // share one lock, so two registrations cannot both take the last place.
  if (clients.size() >= kMaxClients) return std::nullopt;
  if (hello_only) {
    size_t hello = 0;
    size_t same = 0;
    for (const auto& [id, client] : clients) {
      if (!client.hello_only) continue;
      ++hello;
      // A client without an address counts towards the total only. With three hello-only clients
      // from one address, a fourth is refused even while the total is below 16.
      if (address && client.address == address) ++same;
    }
    if (hello >= kMaxHelloClients) return std::nullopt;
    if (address && same >= kMaxHelloClientsPerAddress) return std::nullopt;
  }
  std::uint64_t id = shared.next_client_id.fetch_add(1);
  clients.emplace(id, HomeClient{std::move(queue), std::move(queued_bytes), {}, address, hello_only});
  return id;
}

void unregister_client(RelayShared& shared, std::uint64_t id) {
  std::lock_guard lock(shared.mutex);
  drop_client(shared.inner, id);
}

void leave_room(std::map<std::string, std::set<std::uint64_t>>& rooms, const std::string& topic, std::uint64_t id) {
  auto it = rooms.find(topic);
  if (it == rooms.end()) return;
  it->second.erase(id);
  // Topic names come from clients, so rooms left empty would pile up in the map.
  if (it->second.empty()) rooms.erase(it);
}

// Unknown ids are ignored, so a client the relay has already dropped can be unregistered again.
// Iterators and references to the client are invalid afterwards.
void drop_client(RelayInner& inner, std::uint64_t id) {
  auto it = inner.clients.find(id);
  if (it == inner.clients.end()) return;
  for (const auto& topic : it->second.topics) leave_room(inner.rooms, topic, id);
  inner.clients.erase(it);  // the queue sender goes with it
}

// Charges first and takes the charge back on refusal; the counter is atomic because the writer
// lowers it without the shared mutex. With 2,096,100 bytes queued, a 1,000-byte text costs 1,064
// and reaches 2,097,164, above 2,097,152, so it is refused.
bool enqueue_frame(HomeClient& client, std::string text) {
  std::uint64_t cost = text.size() + kQueuedOverhead;
  std::uint64_t total = client.queued_bytes->fetch_add(cost) + cost;
  if (total > kMaxQueuedBytes) {
    client.queued_bytes->fetch_sub(cost);
    return false;
  }
  client.queue.send(std::move(text));
  return true;
}

void send_to_client(RelayShared& shared, std::uint64_t id, std::string text) {
  std::lock_guard lock(shared.mutex);
  auto it = shared.inner.clients.find(id);
  if (it == shared.inner.clients.end()) return;
  if (!enqueue_frame(it->second, std::move(text))) drop_client(shared.inner, id);
}

std::vector<std::string> message_topics(const rec::Value& message) {
  std::vector<std::string> topics;
  if (!message.is_object()) return topics;
  auto it = message.find("topics");
  if (it == message.end() || !it->is_array()) return topics;
  for (const auto& topic : *it) {
    if (!topic.is_string()) continue;
    const auto& text = topic.get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxTopicBytes) continue;
    topics.push_back(text);
  }
  return topics;
}

namespace {

bool string_is(const rec::Value& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A hello-only device may only join, leave and publish to the hello topic, with small messages.
bool hello_message_allowed(std::string_view type, const rec::Value& message, size_t text_bytes) {
  if (text_bytes > kMaxHelloMessageBytes) return false;
  if (type == "publish") {
    auto topic = message.find("topic");
    return topic != message.end() && string_is(*topic, kHelloTopic);
  }
  auto topics = message.find("topics");
  if (topics == message.end() || !topics->is_array() || topics->empty()) return false;
  // One foreign topic refuses the whole message; it is not filtered out.
  for (const auto& topic : *topics) {
    if (!string_is(topic, kHelloTopic)) return false;
  }
  return true;
}

void publish(RelayInner& inner, std::uint64_t sender, rec::Value& message, std::string_view text) {
  auto topic_it = message.find("topic");
  if (topic_it == message.end() || !topic_it->is_string()) return;
  const std::string topic = topic_it->get<std::string>();
  auto client = inner.clients.find(sender);
  // Only a member may publish to a topic. The sender is in the room too, so it receives its own
  // message back.
  if (client == inner.clients.end() || !client->second.topics.contains(topic)) return;
  auto room = inner.rooms.find(topic);
  if (room == inner.rooms.end()) return;

  std::string relayed;
  if (client->second.hello_only) {
    auto data = message.find("data");
    if (data == message.end() || !data->is_object()) return;
    // Whoever said hello is named by the server, never by itself.
    if (client->second.address) (*data)["src"] = client->second.address->to_string();
    else data->erase("src");
    relayed = rec::dump(message);
  } else {
    relayed = std::string(text);
  }

  // Dropping a member inside the loop would change the set being walked. The drops may also erase
  // the room or the sender, so neither is used afterwards.
  std::vector<std::uint64_t> behind;
  for (std::uint64_t member : room->second) {
    auto it = inner.clients.find(member);
    if (it == inner.clients.end()) continue;
    if (!enqueue_frame(it->second, relayed)) behind.push_back(member);
  }
  for (std::uint64_t member : behind) {
    log::warn(kLogTarget, "[home-server] a device fell too far behind; disconnecting it");
    drop_client(inner, member);
  }
}

}  // namespace

void relay_message(RelayShared& shared, std::uint64_t sender, std::string_view text) {
  // Parsing happens before the lock is taken, so a large text does not hold up other clients.
  auto parsed = rec::parse(text);
  if (!parsed) return;
  rec::Value message = std::move(parsed).value();
  std::string type;
  if (message.is_object()) {
    auto it = message.find("type");
    if (it != message.end() && it->is_string()) type = it->get<std::string>();
  }
  const bool routed = type == "subscribe" || type == "unsubscribe" || type == "publish";
  if (!routed && type != "ping") return;

  std::lock_guard lock(shared.mutex);
  RelayInner& inner = shared.inner;
  auto client = inner.clients.find(sender);
  if (routed && client != inner.clients.end() && client->second.hello_only &&
      !hello_message_allowed(type, message, text.size())) {
    return;
  }
  if (type == "subscribe") {
    if (client == inner.clients.end()) return;
    for (auto& topic : message_topics(message)) {
      if (client->second.topics.size() >= kMaxTopicsPerClient) break;
      // The room copies the name before the next line moves it. Subscribing twice changes nothing,
      // as both sides are sets.
      inner.rooms[topic].insert(sender);
      client->second.topics.insert(std::move(topic));
    }
  } else if (type == "unsubscribe") {
    if (client == inner.clients.end()) return;
    for (const auto& topic : message_topics(message)) {
      client->second.topics.erase(topic);
      leave_room(inner.rooms, topic, sender);
    }
  } else if (type == "publish") {
    publish(inner, sender, message, text);
  } else {
    if (client == inner.clients.end()) return;
    // The pong waits its turn behind queued texts and counts towards the byte limit.
    if (!enqueue_frame(client->second, std::string(kPong))) drop_client(inner, sender);
  }
}

}  // namespace qm::home_server
