// The session table: the list the page sees, the idle sweep and the end of an event stream.
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "mcp/records.h"
#include "mcp/state.h"

namespace qm::mcp {

// One record per session, newest "connectedAt" first (stable). "lastSeenAt" is `now_ms` less the
// time since the session was last seen, never below 0.
std::vector<McpSessionInfo> session_list(const SessionMap& sessions, std::uint64_t now_ms, SteadyClock::time_point now);

// The current list (fails only when the sessions lock is poisoned).
Result<std::vector<McpSessionInfo>> mcp_session_list(McpState& state);

// Sends "mcp://sessions" with the current list; a poisoned lock or a failed emission is ignored.
void emit_mcp_sessions(McpState& state);

// Announces a change of the sessions: the list goes out at once after a quiet spell, and at most one
// list per `sessions_coalesce` while changes keep coming (the changes meanwhile go out together at
// the end of the window). A start or stop in between cancels a waiting list (they send their own).
void announce_mcp_sessions(McpState& state);

// Removes the sessions without an open stream that were last seen `idle_limit` or longer ago.
// Returns how many it removed.
size_t prune_idle_mcp_sessions(SessionMap& sessions, SteadyClock::time_point now, std::chrono::milliseconds idle_limit);

// An event stream of `session` went away: one stream fewer. The session stays (a client reconnects
// its stream and keeps its session); without a stream it is swept once idle for the idle limit.
void mcp_stream_closed(McpState& state, const std::string& session);

}  // namespace qm::mcp
