#include "lib/entry.h"

#include <csignal>
#include <cstdio>

#include "ggml_kit/backends.h"
#include "lib/desktop.h"
#include "local_ai/pool/child/child.h"
#include "net_runtime/descriptors.h"

namespace qm::lib {

namespace child = local_ai::pool::child;

ProcessMode select_mode(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == child::kCoordinatorSwitch) return ProcessMode::coordinator;
  if (args.size() >= 2 && args[1] == child::kWorkerSwitch) return ProcessMode::worker;
  return ProcessMode::desktop;
}

int run(const std::vector<std::string>& args) {
  // A peer that closes a pipe or socket must never kill the process; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Servers, model files and children's pipes all take descriptors: use all the system allows.
  net::raise_descriptor_limit();
  const ProcessMode mode = select_mode(args);
  // The desktop application's log is up before anything worth logging (the kernels' choice below).
  if (mode == ProcessMode::desktop) start_desktop_log();
  // Every mode computes on ggml: its CPU kernels for this processor are loaded before any engine, and
  // a program that has none it can run says so and ends here.
  if (auto kernels = nn::load_backends(); !kernels) {
    const char* who = mode == ProcessMode::worker        ? "rpc worker"
                      : mode == ProcessMode::coordinator ? "rpc coordinator"
                                                         : "quillmoor";
    std::fprintf(stderr, "%s: %s\n", who, kernels.message().c_str());
    return 1;
  }
  switch (mode) {
    case ProcessMode::coordinator: return child::run_coordinator(args);
    case ProcessMode::worker: return child::run_worker(args);
    case ProcessMode::desktop: break;
  }
  return run_desktop(args);
}

}  // namespace qm::lib
