// The two child modes of the executable: the pool coordinator (JSON lines on the standard
// streams) and the RPC worker (lends this machine's ggml devices). Neither builds the shell.
#pragma once

#include <string>
#include <vector>

namespace qm::local_ai::pool::child {

inline constexpr const char* kCoordinatorSwitch = "--quillmoor-rpc-coordinator";
inline constexpr const char* kWorkerSwitch = "--quillmoor-rpc-worker";

// Both return the process exit code; `args` is the whole command line, argument 0 included.
//
// The coordinator reads `ToChild` lines on standard input and answers `FromChild` lines on standard
// output; it ends with code 0 at end of input or "shutdown" and with code 1 after a failed load.
int run_coordinator(const std::vector<std::string>& args);

// The worker lends this machine's devices through ggml's RPC server at <ip:port> (argument 2) with
// the cache folder of argument 3, and writes one line {"type":"listening","endpoint":...} on
// standard output once the server listens. Exit codes: 0 when the server returns after serving,
// 1 on a failure to start or to listen, 2 on a usage error.
int run_worker(const std::vector<std::string>& args);

// The worker's announcement, with its line feed.
std::string listening_line(const std::string& endpoint);

}  // namespace qm::local_ai::pool::child
