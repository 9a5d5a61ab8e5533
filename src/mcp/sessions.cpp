#include "mcp/sessions.h"

#include <algorithm>

namespace qm::mcp {

std::vector<McpSessionInfo> session_list(const SessionMap& sessions, std::uint64_t now_ms, SteadyClock::time_point now) {
  std::vector<McpSessionInfo> list;
  list.reserve(sessions.size());
  for (const auto& [id, s] : sessions) {
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.last_seen).count();
    if (since < 0) since = 0;
    auto ago = static_cast<std::uint64_t>(since);
    list.push_back({id, s.client, s.version, s.connected_at, now_ms > ago ? now_ms - ago : 0, s.live != 0, s.calls});
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const McpSessionInfo& a, const McpSessionInfo& b) { return a.connected_at > b.connected_at; });
  return list;
}

Result<std::vector<McpSessionInfo>> mcp_session_list(McpState& state) {
  QM_TRY(auto sessions, state.sessions.lock());
  return session_list(*sessions, unix_millis(), SteadyClock::now());
}

void emit_mcp_sessions(McpState& state) {
  auto list = mcp_session_list(state);  // the lock is released when this returns
  if (!list) return;
  (void)state.emit(kSessionsEvent, rec::write(*list));
}

size_t prune_idle_mcp_sessions(SessionMap& sessions, SteadyClock::time_point now, std::chrono::milliseconds idle_limit) {
  return std::erase_if(sessions, [&](const auto& entry) {
    const McpSession& s = entry.second;
    return s.live == 0 && now - s.last_seen >= idle_limit;
  });
}

void mcp_stream_closed(McpState& state, const std::string& session) {
  {
    auto sessions = state.sessions.lock();
    if (!sessions) return;
    auto it = (*sessions)->find(session);
    if (it == (*sessions)->end()) return;
    if (it->second.live > 0) --it->second.live;
    it->second.last_seen = SteadyClock::now();
    if (it->second.live == 0) (*sessions)->erase(it);
  }
  emit_mcp_sessions(state);
}

}  // namespace qm::mcp
