#include "local_ai/pool/child/child.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace qm::local_ai::pool::child {

int run_coordinator(const std::vector<std::string>&) {
  // Reads request lines until the parent closes the pipe. Loading and generating arrive with the
  // inference pool; until then every line is read and the coordinator ends cleanly at end of input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int run_worker(const std::vector<std::string>& args) {
  if (args.size() < 4) {
    std::fprintf(stderr, "usage: %s <ip:port> <cache-dir>\n", kWorkerSwitch);
    return 2;
  }
  std::fprintf(stderr, "rpc worker: this build of Quillmoor has no RPC backend (llama.cpp built without GGML_RPC=ON)\n");
  return 1;
}

}  // namespace qm::local_ai::pool::child
