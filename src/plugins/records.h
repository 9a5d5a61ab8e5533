// What the plugin bridge sends to the page: the forwarded request, the session list and the
// bridge's connection details.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/records.h"

namespace qm::plugins {

// Payload of "plugins://request": one request of a plugin, waiting for "plugin_bridge_respond".
struct RequestEvent {
  std::string id;                      // fresh UUID v4, hyphenated; the page answers with it
  std::string body;                    // the request as forwarded
  std::optional<std::string> session;  // null when the request came from no session

  bool operator==(const RequestEvent&) const = default;
  static auto describe() {
    using R = RequestEvent;
    return rec::record<R>("RequestEvent", rec::field("id", &R::id), rec::field("body", &R::body),
                          rec::field("session", &R::session));
  }
};

// One session, as listed by "plugin_bridge_sessions" and "plugins://sessions".
struct PluginSessionInfo {
  std::string id;
  std::optional<std::string> plugin;
  std::optional<std::string> document;
  std::uint64_t connected_at = 0;  // ms since the Unix epoch
  std::uint64_t last_seen_at = 0;  // ms since the Unix epoch
  bool live = false;               // heard from less than 45 seconds ago
  std::uint64_t calls = 0;

  bool operator==(const PluginSessionInfo&) const = default;
  static auto describe() {
    using R = PluginSessionInfo;
    return rec::record<R>("PluginSessionInfo", rec::field("id", &R::id), rec::field("plugin", &R::plugin),
                          rec::field("document", &R::document), rec::field("connectedAt", &R::connected_at),
                          rec::field("lastSeenAt", &R::last_seen_at), rec::field("live", &R::live),
                          rec::field("calls", &R::calls));
  }
};

// Reply of "plugin_bridge_start" and "plugin_bridge_info".
struct PluginBridgeInfo {
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  std::optional<std::string> pairing;  // "QMS1-<port>-<token>" while both are present
  bool available = true;

  bool operator==(const PluginBridgeInfo&) const = default;
  static auto describe() {
    using R = PluginBridgeInfo;
    return rec::record<R>("PluginBridgeInfo", rec::field("port", &R::port), rec::field("token", &R::token),
                          rec::field("pairing", &R::pairing), rec::field("available", &R::available));
  }
};

inline constexpr const char* kRequestEvent = "plugins://request";
inline constexpr const char* kSessionsEvent = "plugins://sessions";

}  // namespace qm::plugins
