// The running Python job.
#pragma once

namespace qm::python_job {

// Registered once at start-up. It gains its fields when its subsystem is built; until then it only
// marks the state as registered, so the commands that name it find it.
struct PythonJobState {};

}  // namespace qm::python_job
