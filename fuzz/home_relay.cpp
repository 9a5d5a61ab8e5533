// Messages the user's devices send to the home server's relay over the LAN: each line is one text
// message, its first byte naming the sender (two paired devices and one that only said hello). The
// relay handles them without a crash, and its tables stay consistent: every room member is a client
// that holds the room's topic, every topic a client holds has a room with it, and no room is empty.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "home_server/relay.h"

using namespace qm::home_server;

namespace {

void check_tables(const RelayInner& inner) {
  for (const auto& [topic, members] : inner.rooms) {
    if (members.empty()) std::abort();
    for (std::uint64_t member : members) {
      auto client = inner.clients.find(member);
      if (client == inner.clients.end() || !client->second.topics.contains(topic)) std::abort();
    }
  }
  for (const auto& [id, client] : inner.clients) {
    if (client.topics.size() > kMaxTopicsPerClient) std::abort();
    for (const auto& topic : client.topics) {
      auto room = inner.rooms.find(topic);
      if (room == inner.rooms.end() || !room->second.contains(id)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  boost::asio::io_context io;
  RelayShared relay;
  std::vector<std::shared_ptr<ClientQueue>> queues;
  std::vector<std::uint64_t> senders;
  for (bool hello_only : {false, false, true}) {
    auto queue = std::make_shared<ClientQueue>(io.get_executor());
    auto id = register_client(relay, QueueSender(queue), std::make_shared<std::atomic<std::uint64_t>>(0), hello_only,
                              IpAddress(boost::asio::ip::make_address_v4("192.168.1.20")));
    if (!id) std::abort();
    queues.push_back(queue);
    senders.push_back(*id);
  }

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    relay_message(relay, senders[static_cast<unsigned char>(line[0]) % senders.size()], line.substr(1));
    check_tables(relay.inner);
  }
  return 0;
}
