// The loaded speech engine as the state slot holds it. The network stays behind a shared pointer,
// whose deleter is fixed where the engine is made, so this header (included by the list of the
// application's states) pulls in nothing heavy and needs nothing of this library to be destroyed.
#pragma once

#include <memory>
#include <string>

namespace qm::local_tts {

struct ParlerTts;

struct TtsEngine {
  // The id it was loaded for, compared byte for byte with the next request's.
  std::string model_id;
  // Configuration, tokenizer and weights.
  std::shared_ptr<const ParlerTts> parler;
};

}  // namespace qm::local_tts
