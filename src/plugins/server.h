// The HTTP side of the plugin bridge: the loopback listener, POST "/v1/rpc" and GET "/v1/events",
// and the idle-session sweeper, on the shared Asio runtime.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "plugins/plugin_bridge_state.h"

namespace qm::plugins::detail {

class BridgeServer;

// A listener on 127.0.0.1 with a port the system chose, not yet serving.
struct BoundBridge {
  std::shared_ptr<BridgeServer> server;
  std::uint16_t port = 0;
};

// "could not bind loopback listener: <error>" or "no local address: <error>" on failure.
Result<BoundBridge> bind_bridge(PluginBridgeState& state);

// Shuts the server down gracefully when fired or dropped: no new connections, idle ones closed,
// running requests finish. Holds the server weakly.
mcp::ShutdownSender bridge_shutdown_sender(const std::shared_ptr<BridgeServer>& server);

// Starts `plugin_bridge_serve` and `plugin_session_sweeper` for `generation`.
void start_bridge(const std::shared_ptr<BridgeServer>& server, std::uint64_t generation);

}  // namespace qm::plugins::detail
