// The plugin bridge server's state.
//
// The application registers one `PluginBridgeState` at start-up (shared, so the server's tasks keep
// it alive) with a `PluginHost` that wires the page's event bridge:
//
//   qm::plugins::PluginHost host;
//   host.emit = slot_emitter(slot);
//   host.page_scheme = std::string(assets::kFrontendScheme);
//   builder.manage(std::make_shared<qm::plugins::PluginBridgeState>(std::move(host)));
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/result.h"
#include "mcp/state.h"
#include "plugins/chunks.h"

namespace qm::net {
class Runtime;
}

namespace qm::plugins {

inline constexpr std::string_view kLogTarget = "quill_moor_lib::plugins";

// The bridge's waits. The defaults are the product's; tests shorten them.
struct PluginTimings {
  std::chrono::milliseconds reply_timeout{120'000};  // the page's answer to a forwarded request
  std::chrono::milliseconds sweep_interval{15'000};  // idle-session sweeper tick
  std::chrono::milliseconds idle_limit{600'000};     // a session (or upload) unheard of this long goes
  std::chrono::milliseconds read_timeout{30'000};    // one request's header and body, and idle keep-alive
  std::chrono::milliseconds write_timeout{30'000};   // one response write
};

struct PluginHost {
  mcp::Emitter emit;
  // The runtime the bridge and its tasks run on; null: net::Runtime::shared().
  net::Runtime* runtime = nullptr;
  // How the shell identifies its own page (see mcp::origin_allowed).
  std::string page_scheme;
  std::string page_host = "localhost";
  PluginTimings timings;
};

// Wakes a session's waiting poll. One wake-up is kept when nobody waits, for the next wait.
using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline constexpr size_t kEventQueueLimit = 256;

struct PluginSession {
  std::deque<std::string> events;  // pushed by the page, oldest first, at most kEventQueueLimit
  std::optional<std::string> plugin;
  std::optional<std::string> document;
  SteadyClock::time_point last_seen;
  std::shared_ptr<WakeChannel> wake;
  UploadMap uploads;
  std::uint64_t connected_at = 0;  // ms since the Unix epoch
  std::uint64_t calls = 0;         // requests after the hello, polls excluded

  // Wakes the poll that waits (or the next one).
  void notify() const {
    if (wake) wake->try_send(boost::system::error_code{});
  }
};

using PluginSessionMap = std::map<std::string, PluginSession>;

// Each part has its own lock, held only for a short update, never across a wait or an emission,
// and never two at once (the emission lock below, taken before the sessions lock, excepted).
class PluginBridgeState : public std::enable_shared_from_this<PluginBridgeState> {
 public:
  explicit PluginBridgeState(PluginHost host = {}) : host_(std::move(host)) {}

  Guarded<std::optional<std::string>> token{"plugin bridge token lock"};
  Guarded<std::uint64_t> generation{"plugin bridge generation lock", std::uint64_t{0}};
  Guarded<mcp::PendingMap> pending{"plugin bridge pending lock"};
  Guarded<PluginSessionMap> sessions{"plugin bridge sessions lock"};
  Guarded<std::optional<mcp::ShutdownSender>> shutdown{"plugin bridge shutdown lock"};
  Guarded<std::optional<std::uint16_t>> port{"plugin bridge port lock"};
  // Chunked uploads are refused until the page switches them on; never saved.
  Guarded<bool> chunks_enabled{"plugin bridge chunks lock", false};

  // Keeps a start and a stop from interleaving; taken only by those two, before any lock above.
  std::mutex lifecycle;
  // Held while a session list is made and emitted (taken before the sessions lock), so the lists
  // reach the page in the order they were made: a list made before a change never arrives after
  // the list that shows it.
  std::mutex sessions_emission;

  const PluginHost& host() const { return host_; }

  // Emits an event; a missing emitter counts as a page that cannot be told.
  Status emit(std::string_view event, std::string json_text) const {
    if (!host_.emit) return fail("no page to tell");
    return host_.emit(event, std::move(json_text));
  }

 private:
  PluginHost host_;
};

}  // namespace qm::plugins
