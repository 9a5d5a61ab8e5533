// An IP socket address (IPv4 or IPv6 with a port) read from and written as "ip:port" text. IPv6
// addresses are written in brackets, "[fd00::1]:50052". No host name is ever resolved.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::local_ai::pool::proxy {

class SocketAddress {
 public:
  SocketAddress() = default;

  // "a.b.c.d:port" or "[v6]:port" with a decimal port 0..65535; nothing for any other text.
  static std::optional<SocketAddress> parse(std::string_view text);
  // From a kernel address (AF_INET or AF_INET6); nothing for another family.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length);
  static SocketAddress v4(std::array<uint8_t, 4> octets, uint16_t port);

  bool is_v4() const { return storage_.ss_family == AF_INET; }
  bool is_v6() const { return storage_.ss_family == AF_INET6; }
  uint16_t port() const;
  void set_port(uint16_t port);
  // IPv4: the four octets; IPv6: the sixteen bytes.
  std::array<uint8_t, 4> v4_octets() const;
  std::array<uint8_t, 16> v6_bytes() const;

  // The canonical texts: the address alone, and "ip:port" ("[ip]:port" for IPv6).
  std::string ip_text() const;
  std::string text() const;

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t raw_length() const { return is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  int family() const { return storage_.ss_family; }

  bool operator==(const SocketAddress& other) const { return text() == other.text(); }

 private:
  sockaddr_storage storage_{};
};

// 127.0.0.0/8 or ::1.
bool is_loopback(const SocketAddress& address);

}  // namespace qm::local_ai::pool::proxy
