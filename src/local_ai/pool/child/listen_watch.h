// ggml's RPC server binds and listens inside the call that then serves forever, and says nothing we
// could wait for. The worker announces itself only once the server really listens: it runs the
// server on a thread and watches the kernel's socket table for a listening TCP socket that belongs
// to this process on the endpoint's port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qm::local_ai::pool::child {

// Whether this process holds a listening IPv4 TCP socket on `port` (any port when 0); nothing when
// the socket table cannot be read. The tables are the kernel's (/proc/net/tcp and /proc/self/fd);
// tests hand in folders of their own.
std::optional<bool> process_listens_on(std::uint16_t port, const std::filesystem::path& tcp_table = "/proc/net/tcp",
                                       const std::filesystem::path& fd_dir = "/proc/self/fd");

}  // namespace qm::local_ai::pool::child
