/*
 * Parses a literal address and accepts it only if it is loopback or in a listed local range, with
 * a nonzero port.
 */
#include "local_ai/pool/address.h"

#include <algorithm>
#include <string>

namespace qm::local_ai::pool {

namespace {

// The masks keep the top bits of the second octet: after 172, 31 & 0xF0 is 16 and passes, while 32
// stays 32 and fails; after 100, 127 & 0xC0 is 64 and passes, while 128 fails.
bool private_v4(const std::array<uint8_t, 4>& a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 100 && (a[1] & 0xC0) == 64);
}

bool private_v6(const std::array<uint8_t, 16>& b) {
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

}  // namespace

Result<SocketAddress> parse_pool_address(std::string_view text) {
  auto address = SocketAddress::parse(text);
  if (!address) return fail("\"" + std::string(text) + "\" is not an ip:port address");
  // IPv6 loopback is in neither range of private_v6, so is_loopback is what admits it.
  bool accepted = is_loopback(*address) ||
                  (address->is_v4() ? private_v4(address->v4_octets()) : private_v6(address->v6_bytes()));
  if (!accepted)
    return fail(address->text() +
                " is not a private-network address; pools only use addresses on a network you control");
  if (address->port() == 0) return fail("port 0 is not valid");
  return *address;
}

}  // namespace qm::local_ai::pool
