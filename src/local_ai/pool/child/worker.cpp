/*
 * Runs the process as an RPC worker that lends its devices for as long as the server call lasts.
 * Output and abort handling are set up first, then llama, the server function and the devices. The
 * server then occupies the calling thread, while a watcher thread polls for the listening socket
 * and writes the one announcement. Two flags link them: one ends the watcher when the server has
 * returned, the other tells the calling thread whether the announcement was made.
 */
#include <llama.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "local_ai/pool/child/child.h"
#include "local_ai/pool/child/devices.h"
#include "local_ai/pool/child/endpoint_probe.h"
#include "local_ai/pool/child/listen_watch.h"
#include "local_ai/pool/child/protocol_stream.h"
#include "records/records.h"

namespace qm::local_ai::pool::child {

namespace {

constexpr std::size_t kServerThreads = 4;
constexpr std::chrono::milliseconds kListenPoll{2};

// The worker's one line on standard output.
struct Listening {
  std::string type = "listening";
  std::string endpoint;
  static auto describe() {
    return rec::record<Listening>("Listening", rec::field("type", &Listening::type),
                                  rec::field("endpoint", &Listening::endpoint));
  }
};

// Hands the code back so that a caller can report and leave in one statement. Code 2 stands for
// unusable arguments, 1 for a failure to start or serve.
int worker_failure(const std::string& text, int code) {
  write_stderr("rpc worker: " + text + "\n");
  return code;
}

}  // namespace

std::string listening_line(const std::string& endpoint) { return rec::write_line(Listening{"listening", endpoint}); }

int run_worker(const std::vector<std::string>& args) {
  // The endpoint and the cache folder are the third and fourth entries. Further ones are ignored.
  if (args.size() < 4) {
    write_stderr(std::string("usage: ") + kWorkerSwitch + " <ip:port> <cache-dir>\n");
    return 2;
  }
  const std::string& endpoint = args[2];
  const std::string& cache_dir = args[3];

  // Comes before llama is initialised, so that nothing it prints can get between the protocol
  // lines.
  auto protocol = take_protocol_stdout();
  if (!protocol) return worker_failure(protocol.error().message, 1);
  end_process_on_ggml_abort("rpc worker: ");

  try {
    llama_backend_init();
  } catch (const std::exception& e) {
    return worker_failure(std::string("llama backend init failed: ") + e.what(), 1);
  }
  auto start_server = rpc_procedure(kStartServer);
  if (!start_server) return worker_failure(start_server.error().message, 1);

  std::error_code ignored;
  // A folder that already exists is no error, and a failure does not stop the start.
  std::filesystem::create_directories(cache_dir, ignored);

  // Both reach the server as C strings, which would end at the NUL.
  if (endpoint.find('\0') != std::string::npos || cache_dir.find('\0') != std::string::npos) {
    return worker_failure("bad endpoint or cache path", 2);
  }

  std::vector<ggml_backend_dev_t> devices = devices_to_lend();
  if (devices.empty()) return worker_failure("no device to lend", 1);
  for (ggml_backend_dev_t device : devices) write_stderr("rpc worker: lending " + describe_device(device) + "\n");

  // The announcement goes out once the server's socket listens, from a watcher beside the server.
  auto port = split_endpoint(endpoint);
  // An endpoint that does not split gives 0, which makes the watcher accept a listening socket of
  // this process on any port.
  const std::uint16_t watched_port = port ? port->port : 0;
  std::atomic<bool> server_returned{false};
  std::atomic<bool> announced{false};
  const int protocol_fd = *protocol;
  // The thread uses this function's locals by reference, so it has to be joined before they go out
  // of scope.
  auto watcher = spawn_thread({"rpc-worker-watch"}, [&] {
    while (!server_returned.load()) {
      // Without the kernel's socket table there is nothing to watch: announce as the server starts.
      if (process_listens_on(watched_port).value_or(true)) {
        (void)write_all(protocol_fd, listening_line(endpoint));
        announced.store(true);
        return;
      }
      std::this_thread::sleep_for(kListenPoll);
    }
  });
  if (!watcher) return worker_failure(watcher.error().message, 1);

  // The function was found by name, so the compiler cannot check the cast: RpcStartServerFn has to
  // match ggml's own declaration.
  const auto serve = reinterpret_cast<RpcStartServerFn>(*start_server);
  serve(endpoint.c_str(), cache_dir.c_str(), kServerThreads, devices.size(), devices.data());
  // Must be set before the join. If no socket ever listened, the watcher would otherwise poll on
  // and the join would not return.
  server_returned.store(true);
  watcher->join();
  // The server came back without a listening socket having been seen, so the parent was never told
  // of one.
  if (!announced.load()) return worker_failure("could not listen on " + endpoint, 1);
  llama_backend_free();
  return 0;
}

}  // namespace qm::local_ai::pool::child
