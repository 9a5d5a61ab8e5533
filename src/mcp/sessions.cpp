/*
 * Turns the session table into the list the page shows and limits how often that list goes out. A
 * change ends in `announce_mcp_sessions`, which either emits at once or arms one timer on the
 * runtime; both paths build the list afresh, so it shows the table as it is then. The pending
 * flag, the announced generation and the last announcement time live in the state and link these
 * calls.
 */
#include "mcp/sessions.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "net_runtime/runtime.h"

namespace qm::mcp {

std::vector<McpSessionInfo> session_list(const SessionMap& sessions, std::uint64_t now_ms, SteadyClock::time_point now) {
  std::vector<McpSessionInfo> list;
  list.reserve(sessions.size());
  for (const auto& [id, s] : sessions) {
    // The age comes from the steady clock and is taken off the wall clock: seen 2,500 ms ago at
    // `now_ms` 10,000 gives 7,500. A `last_seen` later than `now` counts as age 0.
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
  std::lock_guard order(state.sessions_emission);
  auto list = mcp_session_list(state);  // the sessions lock is released when this returns
  if (!list) return;
  (void)state.emit(kSessionsEvent, rec::write(*list));
}

void announce_mcp_sessions(McpState& state) {
  std::uint64_t generation = 0;
  {
    auto current = state.generation.lock();
    if (!current) return;
    generation = **current;
  }
  // Stored before the pending test, so a timer already armed takes on the newest generation and
  // still sends its list.
  state.announced_generation.store(generation);
  if (state.announcement_pending.exchange(true)) return;  // the list on its way will show this too
  const auto window = std::chrono::duration_cast<SteadyClock::duration>(state.host().timings.sessions_coalesce);
  const auto now = SteadyClock::now().time_since_epoch();
  const auto last = SteadyClock::duration(state.last_announcement.load());
  // With a 250 ms window and a list sent at 1,000, a change at 1,100 waits until 1,250, while one
  // at 1,300 goes out at once.
  if (now - last >= window) {
    // The first change after a quiet spell goes out at once.
    state.last_announcement.store(now.count());
    // Cleared before the list is built, so a change during the emission arms a timer instead of
    // being lost.
    state.announcement_pending.store(false);
    emit_mcp_sessions(state);
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(state.runtime().executor(),
                                                           SteadyClock::time_point(last + window));
  // The handler owns the timer, which would otherwise be destroyed and cancelled on return; the
  // state is held weakly, so a waiting list does not keep it alive.
  timer->async_wait([timer, weak = state.weak_from_this()](const boost::system::error_code&) {
    auto s = weak.lock();
    if (!s) return;
    s->last_announcement.store(SteadyClock::now().time_since_epoch().count());
    s->announcement_pending.store(false);
    auto current = s->generation.lock();
    if (!current) return;
    const bool same_server = **current == s->announced_generation.load();
    current->unlock();
    if (same_server) emit_mcp_sessions(*s);
  });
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
    // The test keeps the unsigned count from wrapping, which would exempt the session from the
    // idle sweep.
    if (it->second.live > 0) --it->second.live;
    it->second.last_seen = SteadyClock::now();
  }
  // Called with the sessions lock released, because an immediate announcement takes that lock
  // again on this thread.
  announce_mcp_sessions(state);
}

}  // namespace qm::mcp
