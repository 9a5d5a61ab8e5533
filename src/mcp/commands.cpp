/*
 * Starts and stops the loopback MCP server and serves the page's commands about it, all through
 * the shared McpState. Start and stop hold the state's lifecycle mutex throughout, so two of them
 * cannot interleave, and they take the field locks one after another. Start binds first, publishes
 * the details of the run under a new generation number, and lets the server accept last. Stop
 * clears those details and raises the generation again, by which tasks of the old run notice that
 * they are over.
 */
#include "mcp/commands.h"

#include <filesystem>
#include <system_error>

#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/paths.h"
#include "mcp/server.h"
#include "mcp/sessions.h"

namespace qm::mcp {

namespace {

std::filesystem::path connection_file(const std::filesystem::path& dir) { return dir / kConnectionFileName; }

void remove_in(const Result<std::filesystem::path>& dir) {
  if (!dir) return;
  std::error_code ignored;
  std::filesystem::remove(connection_file(*dir), ignored);
}

// The token is a secret: the file is the owner's alone, and a reader never sees half of it.
void write_connection_file(const McpState& state, std::uint16_t port, const std::string& token) {
  auto dir = state.config_dir();
  if (!dir) return;
  (void)write_file_atomic(connection_file(*dir), rec::write(ConnectionFile{port, token}),
                          {.mode = 0600, .create_parents = true});
}

}  // namespace

Result<McpServerInfo> mcp_server_start(McpState& state) {
  std::lock_guard lifecycle(state.lifecycle);
  {
    QM_TRY(auto slot, state.port.lock());
    std::optional<std::uint16_t> running = *slot;
    // The port is copied out so that its lock is free before the token's is taken.
    slot.unlock();
    if (running) {
      QM_TRY(auto token, state.token.lock());
      return McpServerInfo{running, *token, true};
    }
  }
  // Binding comes before any change to the state, so a failed bind leaves it as it was.
  QM_TRY(detail::BoundListener bound, detail::bind_loopback(state));
  std::string token = uuid_v4();
  ShutdownSender shutdown = detail::shutdown_sender(bound.server);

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
    sessions->clear();
  }
  {
    QM_TRY(auto current, state.generation.lock());
    generation = ++*current;
  }
  write_connection_file(state, bound.port, token);
  // Accepting comes last: check_auth refuses callers until the token is stored, and the sweeper
  // quits at once if its number is not the stored one.
  detail::start_serving(bound.server, generation);
  emit_mcp_sessions(state);
  return McpServerInfo{bound.port, token, true};
}

Status mcp_server_stop(McpState& state) {
  std::lock_guard lifecycle(state.lifecycle);
  std::optional<Error> first;
  // Keeps the first error only, so that a poisoned lock is reported without cutting short the
  // steps after it.
  auto note = [&](const Error& e) {
    if (!first) first = e;
  };
  std::optional<ShutdownSender> shutdown;
  if (auto slot = state.shutdown.lock()) shutdown = std::exchange(**slot, std::nullopt); else note(slot.error());
  if (auto slot = state.port.lock()) **slot = std::nullopt; else note(slot.error());
  if (auto slot = state.token.lock()) **slot = std::nullopt; else note(slot.error());
  if (auto sessions = state.sessions.lock()) (*sessions)->clear(); else note(sessions.error());
  // Dropping the reply senders tells every waiting request that no answer will come (503).
  PendingMap dropped;
  // The swap empties the map under the lock; the senders are destroyed after it is released.
  if (auto pending = state.pending.lock()) dropped.swap(**pending); else note(pending.error());
  dropped.clear();
  if (auto current = state.generation.lock()) ++**current; else note(current.error());
  if (shutdown) shutdown->fire();
  remove_mcp_connection_file(state);
  emit_mcp_sessions(state);
  if (first) return *first;
  return ok();
}

Result<McpServerInfo> mcp_server_info(McpState& state) {
  QM_TRY(auto port, state.port.lock());
  QM_TRY(auto token, state.token.lock());
  return McpServerInfo{*port, *token, true};
}

Result<std::vector<McpSessionInfo>> mcp_sessions(McpState& state) { return mcp_session_list(state); }

void mcp_respond(McpState& state, const std::string& id, std::string body) {
  std::optional<ReplySender> sender = take_pending_reply(state.pending, id);
  if (!sender) return;
  std::move(*sender).send(std::move(body));
}

void remove_mcp_connection_file(const McpState& state) { remove_in(state.config_dir()); }

void remove_mcp_connection_file() {
  std::filesystem::path dir = app_dirs().config;
  // A relative folder would make the removal depend on the working directory.
  if (dir.empty() || !dir.is_absolute()) return;
  remove_in(dir);
}

}  // namespace qm::mcp
