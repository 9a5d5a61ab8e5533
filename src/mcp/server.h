// The HTTP side of the MCP server: the loopback listener, the three methods on "/", event streams and
// the idle-session sweeper, all on the shared Asio runtime.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "mcp/state.h"

namespace qm::mcp {

// Every request body is limited to 72 MiB.
inline constexpr std::uint64_t kBodyLimit = 75'497'472;
// Request headers together; a longer header block is refused with 431.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

namespace detail {

class Server;

// A TCP listener on 127.0.0.1 with a port the system chose, not yet serving.
struct BoundListener {
  std::shared_ptr<Server> server;
  std::uint16_t port = 0;
};

// Binds the listener ("could not bind loopback listener: <error>", "no local address: <error>").
Result<BoundListener> bind_loopback(McpState& state);

// The sender that shuts `server` down gracefully: no new connections, idle ones closed, running
// requests finish. Holds the server weakly.
ShutdownSender shutdown_sender(const std::shared_ptr<Server>& server);

// Starts the server task (`mcp_serve`) and the session sweeper of `generation`.
void start_serving(const std::shared_ptr<Server>& server, std::uint64_t generation);

}  // namespace detail
}  // namespace qm::mcp
