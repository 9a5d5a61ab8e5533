// The managed state of the MCP server and what it needs of the application around it.
//
// The application registers one `McpState` at start-up (shared, so the server's tasks can keep it
// alive) with an `McpHost` that wires the page's event bridge and the configuration folder:
//
//   auto mcp = qm::mcp::McpState::create({
//       .emit = [&app](std::string_view event, std::string json) { app.emit(event, std::move(json)); return qm::ok(); },
//       .page_scheme = context.frontend_scheme});
//   builder.manage(mcp);
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/result.h"

namespace qm::net {
class Runtime;
}

namespace qm::mcp {

inline constexpr std::string_view kLogTarget = "quill_moor_lib::mcp";

// The server's waits. The defaults are the product's; tests shorten them.
struct McpTimings {
  std::chrono::milliseconds reply_timeout{120'000};  // the page's answer to a forwarded request
  std::chrono::milliseconds keep_alive{15'000};      // event-stream keep-alive comment
  std::chrono::milliseconds sweep_interval{30'000};  // idle-session sweeper tick
  std::chrono::milliseconds idle_limit{600'000};     // a session without streams is dropped after this
  std::chrono::milliseconds read_timeout{30'000};    // one request's header and body, and idle keep-alive
  std::chrono::milliseconds write_timeout{30'000};   // one response (or keep-alive comment) write
  std::chrono::milliseconds sessions_coalesce{250};  // at most one session list per this (changes meanwhile wait)
};

// Sends an event to the page: payload as JSON text. A failure means the page cannot be told.
using Emitter = std::function<Status(std::string_view event, std::string json_text)>;

struct McpHost {
  Emitter emit;
  // The application's configuration folder (where "mcp.json" goes); empty: the XDG one.
  std::function<Result<std::filesystem::path>()> config_dir;
  // The runtime the server and its tasks run on; null: net::Runtime::shared().
  net::Runtime* runtime = nullptr;
  // How the shell identifies its own page: pages of "<page_scheme>://" and the host `page_host`.
  std::string page_scheme;
  std::string page_host = "localhost";
  McpTimings timings;
};

// The one-shot reply slot of a forwarded request. The sending end sits in `pending`; dropping it
// without sending tells the waiting request that no answer will come.
using ReplyChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { drop(); }

  // Hands the text to the waiting request (dropped when that request has gone).
  void send(std::string text) &&;

 private:
  void drop();
  std::shared_ptr<ReplyChannel> channel_;
};

using PendingMap = std::map<std::string, ReplySender>;

// Takes the reply slot of request `id` out of `pending`: absent when nobody waits for that id (or
// the lock is poisoned). The slot is sent outside the lock.
std::optional<ReplySender> take_pending_reply(Guarded<PendingMap>& pending, const std::string& id);

// Starts the graceful shutdown of one running server when fired or dropped.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::function<void()> fire) : fire_(std::move(fire)) {}
  ShutdownSender(ShutdownSender&& other) noexcept : fire_(std::exchange(other.fire_, nullptr)) {}
  ShutdownSender& operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
      fire();
      fire_ = std::exchange(other.fire_, nullptr);
    }
    return *this;
  }
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender() { fire(); }

  void fire() {
    if (auto f = std::exchange(fire_, nullptr)) f();
  }

 private:
  std::function<void()> fire_;
};

struct McpSession {
  std::optional<std::string> client;
  std::optional<std::string> version;
  SteadyClock::time_point last_seen;
  std::uint64_t connected_at = 0;  // ms since the Unix epoch
  std::uint64_t calls = 0;
  std::uint32_t live = 0;  // open event streams
};

using SessionMap = std::map<std::string, McpSession>;

// Each part has its own lock; a lock is held only for a short update, never across a wait or an
// emission. The only nesting is `port` then `token` (in "mcp_server_info").
class McpState : public std::enable_shared_from_this<McpState> {
 public:
  static std::shared_ptr<McpState> create(McpHost host = {});

  Guarded<std::optional<std::string>> token{"mcp token lock"};
  Guarded<std::uint64_t> generation{"mcp generation lock", std::uint64_t{0}};
  Guarded<PendingMap> pending{"mcp pending lock"};
  Guarded<SessionMap> sessions{"mcp sessions lock"};
  Guarded<std::optional<ShutdownSender>> shutdown{"mcp shutdown lock"};
  Guarded<std::optional<std::uint16_t>> port{"mcp port lock"};

  // Keeps a start and a stop from interleaving (a start binds and writes the file between its
  // updates). Taken only by those two commands, before any of the locks above.
  std::mutex lifecycle;

  // A session-list announcement is on its way (see `announce_mcp_sessions`), for the server of
  // this generation.
  std::atomic<bool> announcement_pending{false};
  std::atomic<std::uint64_t> announced_generation{0};
  std::atomic<SteadyClock::rep> last_announcement{0};  // steady-clock ticks of the last announced list
  // Held while a session list is made and emitted (taken before the sessions lock), so the lists
  // reach the page in the order they were made: a list made before a change never arrives after
  // the list that shows it.
  std::mutex sessions_emission;

  const McpHost& host() const { return host_; }
  net::Runtime& runtime() const;
  Result<std::filesystem::path> config_dir() const;

  // Emits an event; a missing emitter counts as a page that cannot be told.
  Status emit(std::string_view event, std::string json_text) const;

 private:
  struct Token {};

 public:
  McpState(Token, McpHost host) : host_(std::move(host)) {}

 private:
  McpHost host_;
};

}  // namespace qm::mcp
