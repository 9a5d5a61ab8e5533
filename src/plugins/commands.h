// The plugin bridge's commands, as plain functions over the managed state. The command dispatcher
// reads the arguments, calls these and writes the replies (records in plugins/records.h).
//
//   "plugin_bridge_start"     (task)        -> plugin_bridge_start(state)             PluginBridgeInfo or an error text
//   "plugin_bridge_stop"      (main thread) -> plugin_bridge_stop(state)              null
//   "plugin_bridge_info"      (main thread) -> plugin_bridge_info(state)              PluginBridgeInfo
//   "plugin_bridge_sessions"  (main thread) -> plugin_bridge_sessions(state)          list of PluginSessionInfo
//   "plugin_bridge_respond"   (main thread) -> plugin_bridge_respond(state, id, body) null, never an error
//   "plugin_bridge_emit"      (main thread) -> plugin_bridge_emit(state, session, body) null
//   "plugin_bridge_configure" (main thread) -> plugin_bridge_configure(state, chunks) null
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "plugins/plugin_bridge_state.h"
#include "plugins/records.h"

namespace qm::plugins {

// Starts the loopback bridge (or reports the running one): new port, new token, new generation,
// sessions cleared, the sweeper and the server task started, "plugins://sessions" sent.
Result<PluginBridgeInfo> plugin_bridge_start(PluginBridgeState& state);

// Stops the bridge (harmless when stopped): waiting polls answer 404, waiting requests 503, the
// server drains, "plugins://sessions" sent with the empty list. Does every step it can; fails only
// with the message of a poisoned lock it met.
Status plugin_bridge_stop(PluginBridgeState& state);

// Port, token and pairing code of the running bridge (all null while stopped); "available" true.
Result<PluginBridgeInfo> plugin_bridge_info(PluginBridgeState& state);

// The session list, newest first.
Result<std::vector<PluginSessionInfo>> plugin_bridge_sessions(PluginBridgeState& state);

// The page's answer to the forwarded request `id`, handed to the waiting plugin once (a body over
// 72 MiB becomes a "too_large" error envelope); an id nobody waits for is ignored.
void plugin_bridge_respond(PluginBridgeState& state, const std::string& id, std::string body);

// Queues `body` for the session named (null: every session) and wakes its poll; at most 256 texts
// are kept, the oldest dropped. An unknown session is no error.
Status plugin_bridge_emit(PluginBridgeState& state, const std::optional<std::string>& session, std::string body);

// Switches chunked uploads on or off.
Status plugin_bridge_configure(PluginBridgeState& state, bool chunks);

}  // namespace qm::plugins
