// The page's web sockets ("plugin:websocket|…") on Boost.Beast: ws and wss (certificates checked
// against the system's store, host name verified), one handle per connection in the calling
// window's table, closed with the window.
//
//   connect {url, onMessage: channel, config?: {headers, maxMessageSize}} → rid
//   send {rid, message: {type: "Text", data} | {type: "Ping" | "Pong", data?} |
//         {type: "Close", data?: {code, reason}}} → null; a binary message is the raw payload with
//         {rid, message: {type: "Binary"}} in "x-qm-args"
//
// The channel receives, in order: {type: "Text", data}, {type: "Binary" | "Ping" | "Pong", data:
// base64}, {type: "Close", data: {code, reason} | null} once the connection has closed, and
// {type: "Error", data: message} when it broke.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/plugin.h"

namespace qm::plugins::websocket {

inline constexpr std::string_view kPluginName = "websocket";

struct Options {
  // Certificates to trust instead of the system's store (tests only).
  std::string ca_file;
};

std::unique_ptr<shell::Plugin> make_plugin(Options options = {});

}  // namespace qm::plugins::websocket
