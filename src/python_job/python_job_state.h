// The running Python job: the one runner lock, the token of the job that holds it, the cancel
// flags by token and the process id of the running interpreter.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "core/guarded.h"

namespace qm::python_job {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct PythonJobState {
  // The token of the job that holds `runner`, or none.
  Guarded<std::optional<uint64_t>> current{"the current Python job"};
  Guarded<std::map<uint64_t, CancelFlag>> cancel_flags{"the Python job cancel flags"};
  // The running interpreter's process id, or 0.
  std::atomic<uint32_t> pid{0};
  // Guards no data: whoever holds it is the one job that runs (a model delete takes it too).
  Guarded<std::monostate> runner{"the Python job runner"};
};

}  // namespace qm::python_job
