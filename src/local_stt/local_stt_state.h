// Speech recognition: the loaded engine.
#pragma once

#include <optional>

#include "core/guarded.h"
#include "local_stt/engine.h"

namespace qm::local_stt {

// Registered once at start-up, empty. One lock around the engine: transcriptions run one at a time,
// and the residency registry's unloader only ever tries it.
struct LocalSttState {
  Guarded<std::optional<SttEngine>> engine{"speech-to-text engine"};
};

}  // namespace qm::local_stt
