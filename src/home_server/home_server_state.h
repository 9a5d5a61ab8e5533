// The LAN home server's state: the relay's tables, the running server (token, nonce cache, stop
// signal, port) and the keep-awake thread with its last failure. Registered once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "home_server/auth.h"
#include "home_server/keep_awake.h"
#include "home_server/relay.h"

namespace qm::net {
class Runtime;
}

namespace qm::home_server {

// The server's waits. The defaults are the product's; tests shorten them.
struct HomeTimings {
  std::chrono::milliseconds admission_deadline{10'000};  // accept -> admitted upgrade
  std::chrono::milliseconds idle_wait{75'000};           // next frame of an authenticated device
  std::chrono::milliseconds hello_gap{10'000};           // between text messages of a hello-only device
  std::chrono::milliseconds hello_total{30'000};         // whole life of a hello-only connection
  std::chrono::milliseconds ping_interval{30'000};
  std::chrono::milliseconds send_timeout{15'000};
  std::chrono::milliseconds accept_retry{1'000};  // pause after an unexpected accept failure
};

struct HomeServerOptions {
  // The runtime the server runs on; null: net::Runtime::shared().
  net::Runtime* runtime = nullptr;
  // Where the listener binds: every IPv4 interface, so other devices on the LAN reach it.
  std::string bind_address = "0.0.0.0";
  std::uint16_t default_port = 47470;
  HomeTimings timings;
  // How keep-awake asks the system; null: logind's sleep inhibitor.
  std::shared_ptr<SleepInhibitor> inhibitor;
};

namespace detail {
class HomeListener;
}

// Fires the serving task's stop when fired or dropped.
class StopSender {
 public:
  explicit StopSender(std::weak_ptr<detail::HomeListener> listener) : listener_(std::move(listener)) {}
  StopSender(StopSender&& other) noexcept : listener_(std::exchange(other.listener_, {})) {}
  StopSender& operator=(StopSender&&) = delete;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { fire(); }
  void fire();

 private:
  std::weak_ptr<detail::HomeListener> listener_;
};

struct RunningServer {
  std::string token;
  NonceCache nonces;
  StopSender stop;
  std::uint16_t port = 0;
};

struct HomeServerState : std::enable_shared_from_this<HomeServerState> {
  HomeServerState() : HomeServerState(HomeServerOptions{}) {}
  explicit HomeServerState(HomeServerOptions options);

  std::shared_ptr<RelayShared> shared = std::make_shared<RelayShared>();
  Guarded<std::optional<RunningServer>> server{"home server lock"};
  Guarded<std::optional<KeepAwakeHandle>> keep_awake{"home server keep-awake lock"};
  Guarded<std::optional<std::string>> keep_awake_error{"home server keep-awake error lock"};

  const HomeServerOptions& options() const { return options_; }
  net::Runtime& runtime() const;
  SleepInhibitor& inhibitor() const { return *options_.inhibitor; }

 private:
  HomeServerOptions options_;
};

}  // namespace qm::home_server
