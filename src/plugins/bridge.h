// The plugin bridge's rules that need no socket: who may call, what a hello says, how long a poll
// waits, the error envelope, the pairing code and the session table.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "plugins/plugin_bridge_state.h"
#include "plugins/records.h"
#include "records/value.h"

namespace qm::plugins {

// The request and reply body limit: 72 MiB.
inline constexpr std::uint64_t kBodyLimit = 75'497'472;
// A session heard from less than this long ago is live.
inline constexpr std::chrono::seconds kLiveWindow{45};
// The session header of every request but a hello.
inline constexpr std::string_view kSessionHeader = "x-quillmoor-session";

// {"error":{"code":...,"message":...},"ok":false}
std::string plugin_error_body(std::string_view code, std::string_view message);

// "QMS1-<port>-<token>".
std::string pairing_code(std::uint16_t port, std::string_view token);

// The info record for a port and a token; the pairing code only when both are there.
PluginBridgeInfo bridge_info_of(std::optional<std::uint16_t> port, std::optional<std::string> token);

// A fresh random UUID (version 4) as 32 lower-case hexadecimal characters.
std::string compact_uuid();

// The bearer check: "Bearer " and, white space trimmed, the bridge's token; compared in constant
// time over the longer of the two. Fails while the bridge has no token.
bool plugin_token_matches(std::optional<std::string_view> authorization, const std::optional<std::string>& token);

// The poll's wait from the raw query text: the first "wait=" piece in milliseconds, at most 30 s;
// 20 s when there is none or it is not a number.
std::chrono::milliseconds long_poll_wait(std::string_view query);

// The request's "type" when the body is a JSON object with a string "type"; empty otherwise.
std::string request_type(const std::optional<rec::Value>& request);

struct Hello {
  std::optional<std::string> plugin;
  std::optional<std::string> document;
  bool operator==(const Hello&) const = default;
};

// Who says hello: "plugin"."name" or else "plugin"."id"; "document"."path" or else "document"."title";
// each trimmed and 1 to 200 bytes.
Hello read_hello(const rec::Value& request);

// {"ok":true,"events":[<texts verbatim, comma-separated>]}
std::string events_body(const std::deque<std::string>& events);

// One record per session, newest "connectedAt" first.
std::vector<PluginSessionInfo> plugin_session_list(const PluginSessionMap& sessions, std::uint64_t now_ms,
                                                   SteadyClock::time_point now);
// The current list (fails only when the sessions lock is poisoned).
Result<std::vector<PluginSessionInfo>> plugin_session_list(PluginBridgeState& state);

// Sends "plugins://sessions" with the current list; failures are ignored.
void emit_plugin_sessions(PluginBridgeState& state);

// The most sessions the bridge keeps. A hello beyond it drops the session unheard of the longest.
inline constexpr size_t kMaxPluginSessions = 256;

// Makes room for one more session: while `sessions` holds `limit` or more, removes the one last
// seen the longest ago (waking its poll, which then finds its session gone). How many it removed.
size_t drop_oldest_plugin_sessions(PluginSessionMap& sessions, size_t limit = kMaxPluginSessions);

// Removes the sessions unheard of for `idle_limit`, then the idle uploads of the others.
void prune_idle_plugin_sessions(PluginSessionMap& sessions, SteadyClock::time_point now, std::chrono::milliseconds idle_limit);

}  // namespace qm::plugins
