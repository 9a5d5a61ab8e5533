// The decision-model Python server's state.
#pragma once

namespace qm::tavik_python {

// Registered once at start-up. It gains its fields when its subsystem is built; until then it only
// marks the state as registered, so the commands that name it find it.
struct TavikPythonState {};

}  // namespace qm::tavik_python
