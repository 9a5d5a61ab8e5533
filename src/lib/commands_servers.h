// Bodies of the local servers' rows: the MCP server, the plugin bridge, the streamed-media scheme's
// replies and the home server.
#pragma once

#include "core/result.h"
#include "shell/types.h"

namespace qm::lib {

class Call;

Result<shell::Reply> mcp_server_info_command(Call& c);
Result<shell::Reply> mcp_sessions_command(Call& c);
Result<shell::Reply> mcp_server_start_command(Call& c);
Result<shell::Reply> mcp_server_stop_command(Call& c);
Result<shell::Reply> mcp_respond_command(Call& c);
Result<shell::Reply> plugin_bridge_info_command(Call& c);
Result<shell::Reply> plugin_bridge_sessions_command(Call& c);
Result<shell::Reply> plugin_bridge_start_command(Call& c);
Result<shell::Reply> plugin_bridge_stop_command(Call& c);
Result<shell::Reply> plugin_bridge_respond_command(Call& c);
Result<shell::Reply> plugin_bridge_emit_command(Call& c);
Result<shell::Reply> plugin_bridge_configure_command(Call& c);
Result<shell::Reply> stream_reply_command(Call& c);
Result<shell::Reply> home_server_info_command(Call& c);
Result<shell::Reply> home_server_start_command(Call& c);
Result<shell::Reply> home_server_stop_command(Call& c);
Result<shell::Reply> home_server_set_keep_awake_command(Call& c);

}  // namespace qm::lib
