// The pool coordinator's main loop: loads once, then runs generations one after another in the
// order their lines arrived, while the reader thread keeps reading (so a cancel lands at once).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "local_ai/engine/engine.h"
#include "local_ai/pool/child/coordinator_io.h"

namespace qm::local_ai::pool::child {

class Coordinator {
 public:
  Coordinator(std::shared_ptr<ParentOutput> output, std::shared_ptr<CoordinatorCancelRegistry> registry);

  // Answers "ready" or "failed"; false when the load failed (the process then ends with code 1).
  bool load(const ToChild::Load& load);
  // Runs one generation, answering its events (or "pool not loaded") as "event" lines.
  void generate(const ToChild::Generate& generate);

 private:
  std::shared_ptr<ParentOutput> output_;
  std::shared_ptr<CoordinatorCancelRegistry> registry_;
  TextEngine engine_;  // the coordinator's own, spread over the pool devices
  bool load_attempted_ = false;
  struct Loaded {
    std::string file;
    std::string path;
  };
  std::optional<Loaded> loaded_;
};

// Reads requests from `input` on a detached reader thread and serves them on the calling thread.
// Does not return once serving started: the reader ends the process with code 0 at end of input or
// on "shutdown", a failed load with code 1. Returns 1 when the reader cannot be started.
int serve_coordinator(int input, int output_fd);

}  // namespace qm::local_ai::pool::child
