// The home server's commands, as plain functions over the managed state. The command dispatcher reads
// the arguments, calls these and writes the replies (HomeServerInfo, home_server/records.h).
//
//   "home_server_start"          (task)        -> home_server_start(state, port)
//   "home_server_info"           (main thread) -> home_server_status(state)
//   "home_server_stop"           (main thread) -> home_server_stop(state)
//   "home_server_set_keep_awake" (main thread) -> home_server_set_keep_awake(state, on)
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.h"
#include "home_server/home_server_state.h"
#include "home_server/records.h"

namespace qm::home_server {

// Starts the server on `port` (default 47470) unless one runs (then reports that one). The only
// errors: "Port <p> is already in use by another program." and "Could not open port <p>: <error>".
Result<HomeServerInfo> home_server_start(HomeServerState& state, std::optional<std::uint16_t> port);

// Stops the server and keep-awake; every device is disconnected.
Result<HomeServerInfo> home_server_stop(HomeServerState& state);

// Turns keep-awake on or off. Failures land in "keepAwakeError", never as an error of the command.
Result<HomeServerInfo> home_server_set_keep_awake(HomeServerState& state, bool on);

Result<HomeServerInfo> home_server_status(HomeServerState& state);

// The address of the interface that would carry traffic to the LAN, when it is a non-loopback IPv4.
std::optional<std::string> lan_address();

}  // namespace qm::home_server
