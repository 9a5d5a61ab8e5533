// The model-id rule of the in-process engines (speech recognition, speech synthesis, image and text
// recognition): the id names a folder under the engine's models folder, so it may hold nothing that
// walks out of it.
#pragma once

#include <string_view>

#include "core/result.h"

namespace qm::engine_models {

// 1 to 127 bytes of ASCII letters, digits, '-', '.' and '_'; no leading '.'; no "..". The failure is
// "invalid <engine_word> model id: " followed by the id unchanged.
Status check_model_id(std::string_view id, std::string_view engine_word);

}  // namespace qm::engine_models
