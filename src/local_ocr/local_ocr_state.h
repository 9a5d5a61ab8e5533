// Text recognition: the loaded engine.
#pragma once

namespace qm::local_ocr {

// Registered once at start-up. It gains its fields when its subsystem is built; until then it only
// marks the state as registered, so the commands that name it find it.
struct LocalOcrState {};

}  // namespace qm::local_ocr
