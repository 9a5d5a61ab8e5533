/*
 * Starts, stops and feeds the plugin bridge by changing the shared state one lock at a time. Start
 * and stop hold the lifecycle lock throughout, so neither sees the other half done, and both
 * advance the generation and send the session list at the end. In between, emit queues texts for
 * the sessions, and respond completes a waiting request by its id.
 */
#include "plugins/commands.h"

#include "plugins/bridge.h"
#include "plugins/server.h"

namespace qm::plugins {

Result<PluginBridgeInfo> plugin_bridge_start(PluginBridgeState& state) {
  std::lock_guard lifecycle(state.lifecycle);
  {
    QM_TRY(auto port, state.port.lock());
    const bool running = port->has_value();
    // Released here because plugin_bridge_info takes the port lock again.
    port.unlock();
    if (running) return plugin_bridge_info(state);
  }
  // Binding comes before any change to the state, so a failed bind leaves it as it was.
  QM_TRY(detail::BoundBridge bound, detail::bind_bridge(state));
  std::string token = compact_uuid();
  mcp::ShutdownSender shutdown = detail::bridge_shutdown_sender(bound.server);
  std::uint64_t generation = 0;
  {
    QM_TRY(auto slot, state.token.lock());
    *slot = token;
  }
  {
    QM_TRY(auto slot, state.port.lock());
    *slot = bound.port;
  }
  {
    QM_TRY(auto slot, state.shutdown.lock());
    *slot = std::move(shutdown);
  }
  {
    QM_TRY(auto sessions, state.sessions.lock());
    // Polls are woken before the clear, which drops the sessions' own hold on their wake channels.
    for (auto& [id, session] : *sessions) session.notify();
    sessions->clear();
  }
  {
    QM_TRY(auto current, state.generation.lock());
    generation = ++*current;
  }
  // Started only once token, port and generation are in place, so no request is served against
  // half-filled state.
  detail::start_bridge(bound.server, generation);
  emit_plugin_sessions(state);
  return bridge_info_of(bound.port, std::move(token));
}

Status plugin_bridge_stop(PluginBridgeState& state) {
  std::lock_guard lifecycle(state.lifecycle);
  std::optional<Error> first;
  // Keeps the first error and lets the remaining steps run, so one failed lock does not leave the
  // rest of the bridge standing.
  auto note = [&](const Error& e) {
    if (!first) first = e;
  };
  std::optional<mcp::ShutdownSender> shutdown;
  // The sender is taken out of the state, so a second stop finds none and fires nothing.
  if (auto slot = state.shutdown.lock()) shutdown = std::exchange(**slot, std::nullopt); else note(slot.error());
  if (auto slot = state.port.lock()) **slot = std::nullopt; else note(slot.error());
  if (auto slot = state.token.lock()) **slot = std::nullopt; else note(slot.error());
  if (auto sessions = state.sessions.lock()) {
    // A woken poll finds its session gone and answers 404.
    for (auto& [id, session] : **sessions) session.notify();
    (*sessions)->clear();
  } else {
    note(sessions.error());
  }
  // Dropping the reply senders tells every waiting request that no answer will come (503).
  mcp::PendingMap dropped;
  // Swapped into a local map so that the senders are destroyed after the pending lock is released.
  if (auto pending = state.pending.lock()) dropped.swap(**pending); else note(pending.error());
  dropped.clear();
  if (auto current = state.generation.lock()) ++**current; else note(current.error());
  // Fired after the sessions and pending replies are cleared, so what was waiting on them has
  // already been let go when the server is told to shut down.
  if (shutdown) shutdown->fire();
  emit_plugin_sessions(state);
  if (first) return *first;
  return ok();
}

Result<PluginBridgeInfo> plugin_bridge_info(PluginBridgeState& state) {
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  {
    QM_TRY(auto slot, state.port.lock());
    port = *slot;
  }
  {
    QM_TRY(auto slot, state.token.lock());
    token = *slot;
  }
  return bridge_info_of(port, std::move(token));
}

Result<std::vector<PluginSessionInfo>> plugin_bridge_sessions(PluginBridgeState& state) { return plugin_session_list(state); }

void plugin_bridge_respond(PluginBridgeState& state, const std::string& id, std::string body) {
  std::optional<mcp::ReplySender> sender = mcp::take_pending_reply(state.pending, id);
  if (!sender) return;
  // The oversized body is replaced rather than dropped, so the waiting plugin still gets an
  // answer.
  if (body.size() > kBodyLimit) body = plugin_error_body("too_large", "the reply is too large; ask for the file in ranges");
  std::move(*sender).send(std::move(body));
}

Status plugin_bridge_emit(PluginBridgeState& state, const std::optional<std::string>& session, std::string body) {
  QM_TRY(auto sessions, state.sessions.lock());
  auto push = [&](PluginSession& s, std::string text) {
    while (s.events.size() >= kEventQueueLimit) s.events.pop_front();
    s.events.push_back(std::move(text));
    s.notify();
  };
  if (session) {
    if (auto it = sessions->find(*session); it != sessions->end()) push(it->second, std::move(body));
    return ok();
  }
  // Each session receives its own copy of the text, while a single named session above takes the
  // original.
  for (auto& [id, s] : *sessions) push(s, body);
  return ok();
}

Status plugin_bridge_configure(PluginBridgeState& state, bool chunks) {
  QM_TRY(auto flag, state.chunks_enabled.lock());
  *flag = chunks;
  return ok();
}

}  // namespace qm::plugins
