// Pool machines are reached on addresses of a network the user controls only: loopback, private,
// link-local and shared (carrier-grade) ranges. Nothing is resolved: a pool address is "ip:port".
#pragma once

#include <string_view>

#include "core/result.h"
#include "local_ai/pool/proxy/socket_address.h"

namespace qm::local_ai::pool {

using proxy::SocketAddress;

// Accepted: IPv4 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10; IPv6 ::1, fc00::/7,
// fe80::/10; any port but 0. Failures:
//   "\"<text>\" is not an ip:port address"
//   "<address> is not a private-network address; pools only use addresses on a network you control"
//   "port 0 is not valid"
Result<SocketAddress> parse_pool_address(std::string_view text);

using proxy::is_loopback;

}  // namespace qm::local_ai::pool
