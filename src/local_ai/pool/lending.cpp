/*
 * Starts, replaces and stops this machine's lending. A start picks a free loopback port, opens the
 * proxy that forwards to it, then spawns the worker there and waits until a watcher thread sees it
 * announce itself. Proxy and worker are then stored together in the state's lending slot, from
 * which stop and exit take them. The slot's lock is held while they are started or stopped, so
 * these steps do not overlap.
 */
#include "local_ai/pool/lending.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>

#include "core/thread.h"
#include "local_ai/pool/child/child.h"
#include "local_ai/pool/child_start.h"
#include "local_ai/pool/line_reader.h"
#include "local_ai/pool/proxy/sockets.h"

namespace qm::local_ai::pool {

namespace {

constexpr const char* kWorkerDidNotStart =
    "the RPC worker did not start (see the app log); this build may lack the RPC backend";

// Reads the worker's output for its whole life (so the pipe never fills); the first line holding
// "listening" (with its quotes) reports success, the end of the output failure.
void watch_worker_stdout(LineReader reader, std::shared_ptr<std::promise<bool>> report) {
  // A promise takes one value and a second set_value would throw, so later matches are ignored
  // while the reading goes on.
  bool reported = false;
  while (auto line = reader.next_line()) {
    if (!reported && line->find("\"listening\"") != std::string::npos) {
      report->set_value(true);
      reported = true;
    }
  }
  if (!reported) report->set_value(false);
}

Result<job_process::ChildProcess> start_rpc_worker(const SocketAddress& endpoint, const std::filesystem::path& cache,
                                                   std::chrono::milliseconds announce_wait) {
  bool binary_missing = false;
  auto spawned = start_hidden_child({child::kWorkerSwitch, endpoint.text(), cache.string()}, false, &binary_missing);
  if (!spawned) {
    if (binary_missing) return fail(spawned.message());
    return fail("could not start the RPC worker: " + spawned.message());
  }
  job_process::ChildProcess worker = std::move(spawned).value();
  if (!worker.stdout_pipe.valid()) {
    kill_and_reap(worker);
    return fail("worker has no stdout");
  }
  auto report = std::make_shared<std::promise<bool>>();
  auto seen = report->get_future();
  // Reader and promise are shared with the detached watcher, which can outlive this call after a
  // timeout.
  auto reader = std::make_shared<LineReader>(std::move(worker.stdout_pipe));
  auto watcher = spawn_thread({}, [reader, report] { watch_worker_stdout(std::move(*reader), report); });
  if (!watcher) {
    kill_and_reap(worker);
    return fail(kWorkerDidNotStart);
  }
  watcher->detach();
  // A timeout and an output that ended without the announcement (value false) are treated alike:
  // the worker is killed before the error is returned.
  if (seen.wait_for(announce_wait) != std::future_status::ready || !seen.get()) {
    kill_and_reap(worker);
    return fail(kWorkerDidNotStart);
  }
  return worker;
}

}  // namespace

Result<SocketAddress> free_loopback_addr() {
  auto failure = [](const std::string& why) { return fail("no free local port for the worker: " + why); };
  proxy::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return failure(proxy::system_error_text(errno));
  // Port 0 lets the system choose a free port, which local_address then reads back. The socket
  // closes on return, leaving the port for the worker to bind.
  SocketAddress any = SocketAddress::v4({127, 0, 0, 1}, 0);
  if (::bind(socket.get(), any.raw(), any.raw_length()) != 0) return failure(proxy::system_error_text(errno));
  auto bound = proxy::local_address(socket.get());
  if (!bound) return failure(bound.message());
  return *bound;
}

void stop_serving(Lending& lending) {
  lending.proxy.stop();
  kill_and_reap(lending.worker);
}

Result<LendInfo> pool_serve(PoolState& state, std::string_view bind, const std::filesystem::path& cache_root,
                            std::chrono::milliseconds announce_wait) {
  QM_TRY(SocketAddress bind_address, parse_pool_address(bind));
  if (cache_root.empty()) return fail("no cache directory: no cache folder is known");
  const std::filesystem::path cache = cache_root / "rpc-cache";
  QM_TRY(SocketAddress worker_endpoint, free_loopback_addr());
  QM_TRY(proxy::PoolToken token, proxy::random_pool_token());

  QM_TRY(auto slot, state.lending.lock());
  // The old lending goes first, since it may hold the very address the new proxy is to bind. If a
  // later step fails, the slot stays empty.
  if (*slot) {
    stop_serving(**slot);
    slot->reset();
  }
  // The proxy comes before the worker, so an address that cannot be bound fails before a child is
  // spawned. If the worker fails, the proxy's destructor stops it.
  QM_TRY(proxy::Proxy serve, proxy::start_serve_proxy(bind_address, worker_endpoint, token));
  QM_TRY(job_process::ChildProcess worker, start_rpc_worker(worker_endpoint, cache, announce_wait));
  LendInfo info{serve.address().text(), proxy::hex_token(token)};
  slot->emplace(Lending{std::move(worker), std::move(serve)});
  return info;
}

void pool_serve_stop(PoolState& state) {
  auto slot = state.lending.lock();
  if (!slot || !**slot) return;
  std::optional<Lending> lending = std::move(**slot);
  (*slot)->reset();
  stop_serving(*lending);
}

void stop_lending_at_exit(PoolState& state) {
  // A start can hold this lock for its whole announce wait, 20 seconds by default, so the exit
  // step tries once instead of waiting.
  auto attempt = state.lending.try_lock();
  if (!attempt || !attempt->has_value()) return;
  auto& slot = **attempt;
  if (!*slot) return;
  std::optional<Lending> lending = std::move(*slot);
  slot->reset();
  stop_serving(*lending);
}

std::vector<std::string> pool_addresses_from(const std::optional<SocketAddress>& local) {
  if (!local || !local->is_v4()) return {};
  // The port is only there to complete the "ip:port" text that the parser takes; the result
  // carries the address alone.
  if (!parse_pool_address(local->ip_text() + ":1")) return {};
  return {local->ip_text()};
}

std::vector<std::string> pool_addresses() {
  proxy::Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return {};
  SocketAddress any = SocketAddress::v4({0, 0, 0, 0}, 0);
  SocketAddress documentation = SocketAddress::v4({192, 0, 2, 1}, 9);
  if (::bind(socket.get(), any.raw(), any.raw_length()) != 0) return {};
  // Connecting a UDP socket sends nothing; it only makes the system pick the outgoing interface.
  if (::connect(socket.get(), documentation.raw(), documentation.raw_length()) != 0) return {};
  auto local = proxy::local_address(socket.get());
  if (!local) return {};
  return pool_addresses_from(*local);
}

}  // namespace qm::local_ai::pool
