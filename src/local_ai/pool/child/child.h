// The two child modes of the executable: the pool coordinator (JSON lines on the standard
// streams) and the RPC worker (lends this machine's ggml devices). Neither builds the shell.
#pragma once

#include <string>
#include <vector>

namespace qm::local_ai::pool::child {

inline constexpr const char* kCoordinatorSwitch = "--quillmoor-rpc-coordinator";
inline constexpr const char* kWorkerSwitch = "--quillmoor-rpc-worker";

// Both return the process exit code; `args` is the whole command line, argument 0 included.
int run_coordinator(const std::vector<std::string>& args);
int run_worker(const std::vector<std::string>& args);

}  // namespace qm::local_ai::pool::child
