// The home server's network side on the shared Asio runtime: the listener and accept loop with the
// admission pools, the upgrade decision, and each admitted device's WebSocket reader and writer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "home_server/home_server_state.h"

namespace qm::home_server {

// Largest WebSocket message (and frame) a device may send.
inline constexpr std::size_t kMaxMessageBytes = 256 * 1024;

struct BoundListener {
  std::shared_ptr<detail::HomeListener> listener;
  std::uint16_t port = 0;
};

// Binds a listener at the state's bind address and `port`; errors are the commands' texts.
Result<BoundListener> bind_home_listener(HomeServerState& state, std::uint16_t port);

// Starts the serving task: the accept loop over fresh admission pools, until the stop fires.
void home_server_serve(const std::shared_ptr<detail::HomeListener>& listener);

// The stop sender of a bound listener.
StopSender stop_sender(const std::shared_ptr<detail::HomeListener>& listener);

}  // namespace qm::home_server
