// The MCP server's commands, as plain functions over the managed state. The command dispatcher reads
// the arguments, calls these and writes the replies (records in mcp/records.h).
//
//   "mcp_server_start"  (task)        -> mcp_server_start(state)      McpServerInfo or an error text
//   "mcp_server_stop"   (main thread) -> mcp_server_stop(state)       null
//   "mcp_server_info"   (main thread) -> mcp_server_info(state)       McpServerInfo
//   "mcp_sessions"      (main thread) -> mcp_sessions(state)          list of McpSessionInfo
//   "mcp_respond"       (main thread) -> mcp_respond(state, id, body) null, never an error
//
// The exit hook calls remove_mcp_connection_file first thing.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "mcp/records.h"
#include "mcp/state.h"

namespace qm::mcp {

// Starts the loopback server (or reports the running one): new port, new token, new generation,
// "mcp.json" written owner-only, the session sweeper and the server task started, "mcp://sessions"
// sent with the empty list. Blocks only for the bind and the file write.
Result<McpServerInfo> mcp_server_start(McpState& state);

// Stops the server (harmless when stopped): sessions and waiting requests dropped (they answer
// 503), the server drains, "mcp.json" removed, "mcp://sessions" sent with the empty list. Does every
// step it can; fails only with the message of a poisoned lock it met.
Status mcp_server_stop(McpState& state);

// Port and token of the running server (both null while stopped); "available" always true.
Result<McpServerInfo> mcp_server_info(McpState& state);

// The session list, newest first.
Result<std::vector<McpSessionInfo>> mcp_sessions(McpState& state);

// The page's answer to the forwarded request `id`: handed to the waiting client once; an id that is
// not waiting (answered, timed out, dropped by a stop) is ignored.
void mcp_respond(McpState& state, const std::string& id, std::string body);

// Deletes "mcp.json" from the configuration folder; a missing file or any failure is ignored.
void remove_mcp_connection_file(const McpState& state);
// The same for the application's XDG configuration folder (for the exit hook without a state).
void remove_mcp_connection_file();

}  // namespace qm::mcp
