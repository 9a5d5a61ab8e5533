// MediaEvent: one progress record of a helper job, tagged by "type" ("stage", "step", "phase"). It
// is sent on a media job's progress channel or as the payload of the event "python-job-progress".
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qm::job_process {

struct StageEvent {
  std::string stage;  // "sample", "decode", "save" (and "load", sent by the Python jobs)
  bool operator==(const StageEvent&) const = default;
};

struct StepEvent {
  uint32_t step = 0;
  uint32_t steps = 0;
  bool operator==(const StepEvent&) const = default;
};

struct PhaseEvent {
  uint32_t index = 0;
  uint32_t total = 0;
  std::string name;
  bool operator==(const PhaseEvent&) const = default;
};

using MediaEvent = std::variant<StageEvent, StepEvent, PhaseEvent>;

// The compact JSON form: one flat object, "type" first, then the kind's fields in declared order,
// e.g. {"type":"step","step":3,"steps":20}.
std::string media_event_json(const MediaEvent& event);

}  // namespace qm::job_process
