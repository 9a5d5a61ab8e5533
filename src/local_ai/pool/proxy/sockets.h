// Small blocking-socket helpers of the proxy and the pool: a self-closing descriptor, a connect that
// gives up after a time-out, socket options, whole reads and writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "job_process/fd.h"
#include "local_ai/pool/proxy/socket_address.h"

namespace qm::local_ai::pool::proxy {

// A descriptor that closes itself.
using Socket = job_process::UniqueFd;

// The system's text for an error number.
std::string system_error_text(int error);

// A TCP connection to `address`, or the system's error text ("Connection refused", "Connection
// timed out" when `timeout` passed first). The socket is blocking and close-on-exec.
Result<Socket> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout);

// Opens and closes one connection (the pool's reachability probe).
Status probe_tcp(const SocketAddress& address, std::chrono::milliseconds timeout);

void set_blocking(int fd, bool blocking);
void set_nodelay(int fd);
// Keep-alive with the first probe after `idle` without traffic; the interval is the system's.
void set_keepalive(int fd, std::chrono::seconds idle);
// On a connection whose far end is a loopback address, Reno congestion control instead of the
// system's default. A paced control (BBR) arms a timer for every burst it sends; on loopback, where
// nothing is lost or queued, that only costs processor time: a third of what each relay hop costs in
// bench/pool_proxy. Reno is the one control any process may choose. Other connections, and a socket
// that is not connected, keep the system's choice.
void unpaced_on_loopback(int fd);
// A zero time-out clears it.
void set_read_timeout(int fd, std::chrono::milliseconds timeout);

// Reads exactly `size` bytes before `deadline`; false on end of stream, time-out or error.
bool read_exact_before(int fd, uint8_t* buffer, size_t size, std::chrono::steady_clock::time_point deadline);

// Writes every byte, repeating interrupted and partial writes; false on failure.
bool write_all(int fd, const void* data, size_t size);

// The local address a socket is bound to.
Result<SocketAddress> local_address(int fd);

}  // namespace qm::local_ai::pool::proxy
