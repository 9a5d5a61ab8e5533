// Shared pieces of the child-mode tests and the benchmark: the executables, free loopback ports,
// our worker and llama.cpp's own RPC server as peers, and the coordinator's request and reply lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local_ai/pool/child/endpoint_probe.h"
#include "local_ai/records/pool_wire.h"
#include "local_ai_pool_child/child_run.h"

namespace qm::test {

using local_ai::pool::FromChild;
using local_ai::pool::ToChild;
using local_ai::pool::WireEvent;

inline const std::string kQuillmoor = QM_EXE;
// How long a whole run through RPC may take: on a machine busy with other builds and tests every
// step waits for the peers' thread pools to be scheduled, so this is a limit against hanging, not
// an expectation of speed.
inline constexpr std::chrono::milliseconds kWholeRunLimit = std::chrono::minutes(5);
inline const std::string kLlamaBin = QM_LLAMA_BIN;

// A socket bound to an ephemeral loopback port, listening when asked; its port in `*port`.
inline int bind_loopback(uint16_t* port, bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(fd, 8) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback socket");
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that nothing listens on at the moment of asking.
inline uint16_t free_port() {
  uint16_t port = 0;
  ::close(bind_loopback(&port, false));
  return port;
}

inline std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The executable with `args`, run by `launcher` when one is given (an emulator and its options).
inline std::unique_ptr<ChildRun> start_quillmoor(std::vector<std::string> args, const std::vector<std::string>& launcher = {}) {
  if (launcher.empty()) return std::make_unique<ChildRun>(kQuillmoor, std::move(args));
  std::vector<std::string> whole(launcher.begin() + 1, launcher.end());
  whole.push_back(kQuillmoor);
  whole.insert(whole.end(), args.begin(), args.end());
  return std::make_unique<ChildRun>(launcher.front(), std::move(whole));
}

// Our worker, started and announced. Throws when it does not announce itself.
inline std::unique_ptr<ChildRun> start_worker(const std::string& endpoint, const std::string& cache_dir,
                                              const std::vector<std::string>& launcher = {},
                                              std::chrono::milliseconds announce_within = 30s) {
  auto worker = start_quillmoor({"--quillmoor-rpc-worker", endpoint, cache_dir}, launcher);
  auto line = worker->read_line(announce_within);
  if (!line) throw std::runtime_error("the worker did not announce itself: " + worker->err());
  return worker;
}

// llama.cpp's own RPC server, once it accepts connections.
inline std::unique_ptr<ChildRun> start_llama_rpc_server(uint16_t port, int threads = 4) {
  auto server = std::make_unique<ChildRun>(
      kLlamaBin + "/ggml-rpc-server",
      std::vector<std::string>{"-H", "127.0.0.1", "-p", std::to_string(port), "-t", std::to_string(threads)});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!local_ai::pool::child::probe_worker_endpoint(loopback(port), 1s).ok()) {
    if (std::chrono::steady_clock::now() > deadline || server->wait_exit(0ms)) {
      throw std::runtime_error("llama.cpp's RPC server did not start: " + server->err());
    }
    std::this_thread::sleep_for(10ms);
  }
  return server;
}

inline std::unique_ptr<ChildRun> start_coordinator(const std::vector<std::string>& launcher = {}) {
  return start_quillmoor({"--quillmoor-rpc-coordinator"}, launcher);
}

inline std::string load_line(const std::string& file, const std::string& path, std::vector<std::string> workers,
                             bool include_local = false, std::optional<uint32_t> n_ctx = std::nullopt) {
  return local_ai::pool::child_message_line(
      ToChild{ToChild::Load{file, path, std::move(workers), include_local, n_ctx}});
}

inline std::string generate_line(uint32_t id, const local_ai::GenerateRequest& request) {
  return local_ai::pool::child_message_line(ToChild{ToChild::Generate{id, request}});
}

inline std::string cancel_line(uint32_t id) { return local_ai::pool::child_message_line(ToChild{ToChild::Cancel{id}}); }

// The next reply; nothing at the deadline or the end of the output. A line that is not a whole
// reply record is a failure of the protocol, reported as an exception.
inline std::optional<FromChild> read_reply(ChildRun& child, std::chrono::milliseconds timeout = 60s) {
  auto line = child.read_line(timeout);
  if (!line) return std::nullopt;
  if (line->empty() || line->front() != '{') throw std::runtime_error("not a protocol line: " + *line);
  auto reply = local_ai::pool::parse_child_line(*line);
  if (!reply) throw std::runtime_error("not a reply record: " + *line);
  return reply;
}

// Every event of one generation up to its done or error (events of other ids are kept aside).
struct Generation {
  std::vector<WireEvent> events;
  std::string text;
  std::optional<WireEvent::Done> done;
  std::optional<std::string> error;
};

inline Generation read_generation(ChildRun& child, uint32_t id, std::chrono::milliseconds timeout = kWholeRunLimit) {
  Generation g;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!g.done && !g.error) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto reply = read_reply(child, left);
    if (!reply) throw std::runtime_error("generation " + std::to_string(id) + " did not finish: " + child.err());
    const auto* event = std::get_if<FromChild::Event>(&reply->kind);
    if (event == nullptr || event->id != id) throw std::runtime_error("unexpected reply during a generation");
    g.events.push_back(event->event);
    if (const auto* t = std::get_if<WireEvent::Token>(&event->event.kind)) g.text += t->text;
    if (const auto* d = std::get_if<WireEvent::Done>(&event->event.kind)) g.done = *d;
    if (const auto* e = std::get_if<WireEvent::Error>(&event->event.kind)) g.error = e->message;
  }
  return g;
}

}  // namespace qm::test
