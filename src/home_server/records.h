// What the home server's commands answer the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace qm::home_server {

// Reply of "home_server_start", "home_server_info", "home_server_stop" and "home_server_set_keep_awake".
struct HomeServerInfo {
  bool available = true;
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  std::vector<std::string> addresses;  // the LAN address: none or exactly one
  std::uint64_t clients = 0;
  std::uint64_t rooms = 0;
  bool keep_awake = false;
  std::optional<std::string> keep_awake_error;

  bool operator==(const HomeServerInfo&) const = default;
  static auto describe() {
    using R = HomeServerInfo;
    return rec::record<R>("HomeServerInfo", rec::field("available", &R::available), rec::field("running", &R::running),
                          rec::field("port", &R::port), rec::field("token", &R::token),
                          rec::field("addresses", &R::addresses), rec::field("clients", &R::clients),
                          rec::field("rooms", &R::rooms), rec::field("keepAwake", &R::keep_awake),
                          rec::field("keepAwakeError", &R::keep_awake_error));
  }
};

}  // namespace qm::home_server
