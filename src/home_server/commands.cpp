/*
 * Starts, stops and reports on the home server and its keep-awake thread. The server entry, the
 * relay tables, the keep-awake handle and its last error each have their own lock, and every
 * command ends by building its reply in home_server_status. That function takes all four in turn,
 * so a caller must have let go of its own locks before calling it.
 */
#include "home_server/commands.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <future>

#include "core/log.h"
#include "home_server/server.h"
#include "net_runtime/descriptors.h"

namespace qm::home_server {

namespace {

// The keep-awake failure of this platform (the system refused the logind sleep inhibitor).
constexpr std::string_view kInhibitFailed = "the system refused to stay awake (logind sleep inhibitor)";

}  // namespace

// Opens a UDP socket, lets connect choose a route and reads back the local address the system
// assigned. Any failure, such as having no route, gives no address.
std::optional<std::string> lan_address() {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) net::set_close_on_exec(socket.native_handle());
  // Connecting a UDP socket sends nothing; it only picks the interface that would carry the traffic.
  if (!ec) socket.connect({asio::ip::make_address_v4("192.0.2.1"), 9}, ec);
  if (ec) return std::nullopt;
  auto local = socket.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  auto v4 = local.address().to_v4();
  if (v4.is_unspecified() || v4.to_bytes()[0] == 127) return std::nullopt;
  return v4.to_string();
}

// Each lock is dropped before the next is taken, so the reply is not one atomic snapshot: the
// client count may be slightly newer than the running flag. A lock that cannot be taken ends the
// call with its error.
Result<HomeServerInfo> home_server_status(HomeServerState& state) {
  HomeServerInfo info;
  {
    QM_TRY(auto server, state.server.lock());
    if (*server) {
      info.running = true;
      info.port = (*server)->port;
      info.token = (*server)->token;
    }
  }
  {
    std::lock_guard lock(state.shared->mutex);
    info.clients = state.shared->inner.clients.size();
    info.rooms = state.shared->inner.rooms.size();
  }
  if (info.running) {
    if (auto address = lan_address()) info.addresses.push_back(std::move(*address));
  }
  {
    QM_TRY(auto handle, state.keep_awake.lock());
    info.keep_awake = handle->has_value();
  }
  {
    QM_TRY(auto error, state.keep_awake_error.lock());
    info.keep_awake_error = *error;
  }
  return info;
}

Result<HomeServerInfo> home_server_start(HomeServerState& state, std::optional<std::uint16_t> port) {
  {
    // The lock is held only for this check and not while binding, which is why the check is
    // repeated once the listener exists.
    QM_TRY(auto server, state.server.lock());
    if (*server) {
      server.unlock();
      return home_server_status(state);
    }
  }
  const std::uint16_t asked = port.value_or(state.options().default_port);
  // A failed bind returns here, before the state has been changed.
  QM_TRY(BoundListener bound, bind_home_listener(state, asked));
  std::string token = new_server_token();
  {
    QM_TRY(auto server, state.server.lock());
    if (*server) {
      // Another start won meanwhile; this listener closes unused.
      server.unlock();
      return home_server_status(state);
    }
    // Port 0 asks the system for one; report the one it gave.
    server->emplace(RunningServer{std::move(token), {}, stop_sender(bound.listener), bound.port});
  }
  // Serving begins after the entry is stored, so the token and nonce cache are already in place.
  home_server_serve(bound.listener);
  log::info(kLogTarget, "[home-server] signaling on {}:{}", state.options().bind_address, bound.port);
  return home_server_status(state);
}

Result<HomeServerInfo> home_server_stop(HomeServerState& state) {
  std::optional<RunningServer> running;
  {
    QM_TRY(auto server, state.server.lock());
    // The entry is moved out under the lock and stopped after it is released. The moved-from
    // StopSender holds no listener, so the reset has nothing left to fire.
    if (*server) running.emplace(std::move(**server));
    server->reset();
  }
  if (running) running->stop.fire();
  running.reset();  // token and nonce cache go with it
  RelayInner cleared;
  {
    std::lock_guard lock(state.shared->mutex);
    // Swapping leaves empty tables behind at once, and the old ones are destroyed outside the
    // relay's mutex.
    std::swap(cleared, state.shared->inner);
  }
  cleared = {};  // every queue closes: the writers send their close frames
  {
    QM_TRY(auto handle, state.keep_awake.lock());
    // This joins the thread while the keep-awake lock is held, so no other command can start a new
    // one in between.
    if (*handle) stop_keep_awake(**handle);
    *handle = std::nullopt;
  }
  {
    QM_TRY(auto error, state.keep_awake_error.lock());
    *error = std::nullopt;
  }
  return home_server_status(state);
}

// Both locks are held until the outcome is stored, with the handle's taken before the error's.
// Turning on what is already on changes nothing, the stored error included.
Result<HomeServerInfo> home_server_set_keep_awake(HomeServerState& state, bool on) {
  {
    QM_TRY(auto handle, state.keep_awake.lock());
    QM_TRY(auto error, state.keep_awake_error.lock());
    if (!on) {
      if (*handle) stop_keep_awake(**handle);
      *handle = std::nullopt;
      *error = std::nullopt;
    } else if (!*handle) {
      std::optional<std::string> failure;
      auto report = std::make_shared<std::promise<bool>>();
      std::future<bool> first = report->get_future();
      auto stop = std::make_shared<KeepAwakeStop>();
      std::shared_ptr<SleepInhibitor> inhibitor = state.options().inhibitor;
      // The lambda copies the shared pointers, so the inhibitor, stop channel and promise outlive
      // this call even when the thread is detached.
      auto thread = spawn_thread({"keep-awake", 0}, [inhibitor, stop, report] {
        keep_awake_thread(*inhibitor, std::move(*report), *stop);
      });
      if (!thread) {
        failure = "could not start keep-awake thread: " + thread.message();
      } else {
        bool held = false;
        try {
          // Blocks until the thread reports. The promise is moved into the thread body's
          // parameter, so a body that exits early destroys it and get() throws instead of waiting
          // forever.
          held = first.get();
        } catch (const std::future_error&) {
          held = false;  // the thread ended without reporting
        }
        if (held) {
          *handle = KeepAwakeHandle{stop, std::move(thread).value()};
          *error = std::nullopt;
        } else {
          std::move(thread).value().detach();  // it has ended or is ending by itself
          failure = std::string(kInhibitFailed);
        }
      }
      if (failure) {
        log::warn(kLogTarget, "[home-server] keep awake failed: {}", *failure);
        *error = std::move(failure);
      }
    }
  }
  return home_server_status(state);
}

}  // namespace qm::home_server
