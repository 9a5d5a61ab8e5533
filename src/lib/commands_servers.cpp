/*
 * Connects page calls to the MCP server, the plugin bridge, the media stream and the home server.
 * Each body first finds the managed state of its server and then passes it by reference to one
 * function of that subsystem, so the calls for one server all work on the same object. A state
 * that was never managed, or a bad argument, ends the call before the server is touched. Queries
 * and starts answer with JSON, while most stops, answers and settings give a null reply.
 */
#include "lib/commands_servers.h"

#include "home_server/commands.h"
#include "lib/dispatcher.h"
#include "mcp/commands.h"
#include "mcp/records.h"
#include "mcp/state.h"
#include "plugins/commands.h"
#include "stream_protocol/stream.h"

namespace qm::lib {

Result<shell::Reply> mcp_server_info_command(Call& c) {
  QM_TRY(mcp::McpState * state, c.state<mcp::McpState>());
  QM_TRY(auto info, mcp::mcp_server_info(*state));
  return json_reply(info);
}

Result<shell::Reply> mcp_sessions_command(Call& c) {
  QM_TRY(mcp::McpState * state, c.state<mcp::McpState>());
  QM_TRY(auto sessions, mcp::mcp_sessions(*state));
  return json_reply(sessions);
}

// The reply carries the server's info as the start returned it, so the page needs no second info
// call.
Result<shell::Reply> mcp_server_start_command(Call& c) {
  QM_TRY(mcp::McpState * state, c.state<mcp::McpState>());
  QM_TRY(auto info, mcp::mcp_server_start(*state));
  return json_reply(info);
}

Result<shell::Reply> mcp_server_stop_command(Call& c) {
  QM_TRY(mcp::McpState * state, c.state<mcp::McpState>());
  QM_TRY_VOID(mcp::mcp_server_stop(*state));
  return null_reply();
}

// The body is moved on, since it is not needed here again, while the id is only lent. No outcome
// is returned, so the page gets a null reply even if no request was waiting under that id.
Result<shell::Reply> mcp_respond_command(Call& c) {
  QM_TRY(mcp::McpState * state, c.state<mcp::McpState>());
  QM_TRY(std::string id, c.value<std::string>("id"));
  QM_TRY(std::string body, c.value<std::string>("body"));
  mcp::mcp_respond(*state, id, std::move(body));
  return null_reply();
}

Result<shell::Reply> plugin_bridge_info_command(Call& c) {
  QM_TRY(plugins::PluginBridgeState * state, c.state<plugins::PluginBridgeState>());
  QM_TRY(auto info, plugins::plugin_bridge_info(*state));
  return json_reply(info);
}

Result<shell::Reply> plugin_bridge_sessions_command(Call& c) {
  QM_TRY(plugins::PluginBridgeState * state, c.state<plugins::PluginBridgeState>());
  QM_TRY(auto sessions, plugins::plugin_bridge_sessions(*state));
  return json_reply(sessions);
}

Result<shell::Reply> plugin_bridge_start_command(Call& c) {
  QM_TRY(plugins::PluginBridgeState * state, c.state<plugins::PluginBridgeState>());
  QM_TRY(auto info, plugins::plugin_bridge_start(*state));
  return json_reply(info);
}

Result<shell::Reply> plugin_bridge_stop_command(Call& c) {
  QM_TRY(plugins::PluginBridgeState * state, c.state<plugins::PluginBridgeState>());
  QM_TRY_VOID(plugins::plugin_bridge_stop(*state));
  return null_reply();
}

// Same pattern as mcp_respond_command: a null reply says that the answer was handed over, not that
// a request with this id took it.
Result<shell::Reply> plugin_bridge_respond_command(Call& c) {
  QM_TRY(plugins::PluginBridgeState * state, c.state<plugins::PluginBridgeState>());
  QM_TRY(std::string id, c.value<std::string>("id"));
  QM_TRY(std::string body, c.value<std::string>("body"));
  plugins::plugin_bridge_respond(*state, id, std::move(body));
  return null_reply();
}

// "session" may be left out, and the bridge then gets an empty optional and decides what that
// means. Unlike the respond row, a failure to emit reaches the page as an error.
Result<shell::Reply> plugin_bridge_emit_command(Call& c) {
  QM_TRY(plugins::PluginBridgeState * state, c.state<plugins::PluginBridgeState>());
  QM_TRY(std::optional<std::string> session, c.optional<std::string>("session"));
  QM_TRY(std::string body, c.value<std::string>("body"));
  QM_TRY_VOID(plugins::plugin_bridge_emit(*state, session, std::move(body)));
  return null_reply();
}

// "chunks" is required: leaving it out is an error and does not count as false.
Result<shell::Reply> plugin_bridge_configure_command(Call& c) {
  QM_TRY(plugins::PluginBridgeState * state, c.state<plugins::PluginBridgeState>());
  QM_TRY(bool chunks, c.value<bool>("chunks"));
  QM_TRY_VOID(plugins::plugin_bridge_configure(*state, chunks));
  return null_reply();
}

// The page's answer to a media range request: its bytes are the raw body, moved into the reply.
Result<shell::Reply> stream_reply_command(Call& c) {
  // The body has no named keys to read: the payload is handed over whole, and reading it is the
  // work of stream_reply.
  QM_TRY(stream_protocol::StreamState * state, c.state<stream_protocol::StreamState>());
  QM_TRY_VOID(stream_protocol::stream_reply(*state, c.invoke().payload()));
  return null_reply();
}

Result<shell::Reply> home_server_info_command(Call& c) {
  QM_TRY(home_server::HomeServerState * state, c.state<home_server::HomeServerState>());
  QM_TRY(auto info, home_server::home_server_status(*state));
  return json_reply(info);
}

// A missing "port" is passed on as an empty optional, leaving the choice to home_server_start. The
// type is 16 bits wide, so 65535 is the highest port that can be passed.
Result<shell::Reply> home_server_start_command(Call& c) {
  QM_TRY(std::optional<uint16_t> port, c.optional<uint16_t>("port"));
  QM_TRY(home_server::HomeServerState * state, c.state<home_server::HomeServerState>());
  QM_TRY(auto info, home_server::home_server_start(*state, port));
  return json_reply(info);
}

// Answers with the home server's info after the stop, where the MCP and plugin bridge stops give a
// null reply.
Result<shell::Reply> home_server_stop_command(Call& c) {
  QM_TRY(home_server::HomeServerState * state, c.state<home_server::HomeServerState>());
  QM_TRY(auto info, home_server::home_server_stop(*state));
  return json_reply(info);
}

// Returns the info that follows from the change, so the page can show the new setting without
// asking again.
Result<shell::Reply> home_server_set_keep_awake_command(Call& c) {
  QM_TRY(home_server::HomeServerState * state, c.state<home_server::HomeServerState>());
  QM_TRY(bool on, c.value<bool>("on"));
  QM_TRY(auto info, home_server::home_server_set_keep_awake(*state, on));
  return json_reply(info);
}

}  // namespace qm::lib
