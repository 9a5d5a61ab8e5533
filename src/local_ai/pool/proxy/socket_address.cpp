/*
 * Holds one IP endpoint in a sockaddr_storage whose family field decides how the accessors read
 * it. Parsing and the other factories fill a typed sockaddr first and copy it into zeroed storage,
 * so there is no half-filled result. Ports stay in network byte order inside the storage and are
 * swapped on the way in and out. A default-constructed address has no IP family: its port is 0,
 * its byte arrays are zero and its IP text is empty.
 */
#include "local_ai/pool/proxy/socket_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace qm::local_ai::pool::proxy {

namespace {

// The five-character cap keeps the sum at 99999 or less, so it cannot overflow before the range
// check: "65535" passes, "65536" does not. Leading zeros are accepted, so "00080" is 80.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // In "[::1]:80" the bracket closes at index 4, the colon is at 5 and the port starts at 6. The
    // size test must precede the index, or "[::1]" would read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string ip(text.substr(1, close - 1));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (!port || ip.empty() || ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    a.sin6_port = htons(*port);
    std::memcpy(&out.storage_, &a, sizeof a);
    return out;
  }
  // Splitting at the last colon turns an unbracketed "::1:80" into "::1" and "80"; the IPv4 parser
  // then rejects the first part.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string ip(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // inet_pton takes only the four-part dotted decimal form (no octal, hexadecimal or short forms).
  if (!port || ip.empty() || ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return std::nullopt;
  a.sin_port = htons(*port);
  std::memcpy(&out.storage_, &a, sizeof a);
  return out;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address, socklen_t length) {
  SocketAddress out;
  // The length is checked before the copy, so a truncated kernel address gives nothing.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&out.storage_, address, sizeof(sockaddr_in));
    return out;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&out.storage_, address, sizeof(sockaddr_in6));
    return out;
  }
  return std::nullopt;
}

SocketAddress SocketAddress::v4(std::array<uint8_t, 4> octets, uint16_t port) {
  SocketAddress out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The octets are already in network order, so unlike the port they are copied unswapped.
  std::memcpy(&a.sin_addr, octets.data(), 4);
  a.sin_port = htons(port);
  std::memcpy(&out.storage_, &a, sizeof a);
  return out;
}

uint16_t SocketAddress::port() const {
  if (is_v4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

void SocketAddress::set_port(uint16_t port) {
  if (is_v4()) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (is_v6()) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

std::array<uint8_t, 4> SocketAddress::v4_octets() const {
  std::array<uint8_t, 4> out{};
  if (is_v4()) std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, 4);
  return out;
}

std::array<uint8_t, 16> SocketAddress::v6_bytes() const {
  std::array<uint8_t, 16> out{};
  if (is_v6()) std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, 16);
  return out;
}

std::string SocketAddress::ip_text() const {
  // Sized for the longest IPv6 text, which also fits IPv4; zeroed so that an address without a
  // family gives an empty string.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (is_v4()) ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buffer, sizeof buffer);
  if (is_v6()) ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buffer, sizeof buffer);
  return buffer;
}

std::string SocketAddress::text() const {
  if (is_v6()) return "[" + ip_text() + "]:" + std::to_string(port());
  return ip_text() + ":" + std::to_string(port());
}

bool is_loopback(const SocketAddress& address) {
  if (address.is_v4()) return address.v4_octets()[0] == 127;
  if (!address.is_v6()) return false;
  const auto b = address.v6_bytes();
  return std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
}

}  // namespace qm::local_ai::pool::proxy
