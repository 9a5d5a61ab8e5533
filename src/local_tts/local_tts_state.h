// Speech synthesis: the loaded engine.
#pragma once

#include <optional>

#include "core/guarded.h"
#include "local_tts/tts_engine.h"

namespace qm::local_tts {

// Registered once at start-up; the slot is empty until the first request loads a model. Its lock is
// held through a whole request, so requests run one after the other and unload waits for them.
struct LocalTtsState {
  Guarded<std::optional<TtsEngine>> engine{"tts engine"};
};

}  // namespace qm::local_tts
