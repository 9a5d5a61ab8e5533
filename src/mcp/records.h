// What the MCP server sends to the page: the forwarded request, the session list and the server's
// connection details; and the connection file that MCP clients read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace qm::mcp {

// Payload of "mcp://request": one JSON-RPC post of a client, waiting for "mcp_respond".
struct McpRequestEvent {
  std::string id;                      // fresh UUID v4; the page answers with it
  std::string body;                    // the request body exactly as received
  std::optional<std::string> session;  // null when the request belongs to no session

  bool operator==(const McpRequestEvent&) const = default;
  static auto describe() {
    using R = McpRequestEvent;
    return rec::record<R>("McpRequestEvent", rec::field("id", &R::id), rec::field("body", &R::body),
                          rec::field("session", &R::session));
  }
};

// One session, as listed by "mcp_sessions" and "mcp://sessions".
struct McpSessionInfo {
  std::string id;
  std::optional<std::string> client;
  std::optional<std::string> version;
  std::uint64_t connected_at = 0;  // ms since the Unix epoch
  std::uint64_t last_seen_at = 0;  // ms since the Unix epoch
  bool live = false;               // at least one open event stream
  std::uint64_t calls = 0;         // "tools/call" requests made

  bool operator==(const McpSessionInfo&) const = default;
  static auto describe() {
    using R = McpSessionInfo;
    return rec::record<R>("McpSessionInfo", rec::field("id", &R::id), rec::field("client", &R::client),
                          rec::field("version", &R::version), rec::field("connectedAt", &R::connected_at),
                          rec::field("lastSeenAt", &R::last_seen_at), rec::field("live", &R::live),
                          rec::field("calls", &R::calls));
  }
};

// Reply of "mcp_server_start" and "mcp_server_info".
struct McpServerInfo {
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  bool available = true;

  bool operator==(const McpServerInfo&) const = default;
  static auto describe() {
    using R = McpServerInfo;
    return rec::record<R>("McpServerInfo", rec::field("port", &R::port), rec::field("token", &R::token),
                          rec::field("available", &R::available));
  }
};

// The whole content of "mcp.json": {"port":N,"token":"..."} without white space.
struct ConnectionFile {
  std::uint16_t port = 0;
  std::string token;

  bool operator==(const ConnectionFile&) const = default;
  static auto describe() {
    using R = ConnectionFile;
    return rec::record<R>("ConnectionFile", rec::field("port", &R::port), rec::field("token", &R::token));
  }
};

inline constexpr const char* kRequestEvent = "mcp://request";
inline constexpr const char* kSessionsEvent = "mcp://sessions";
inline constexpr const char* kConnectionFileName = "mcp.json";

}  // namespace qm::mcp
