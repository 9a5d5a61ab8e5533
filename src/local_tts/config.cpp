/*
 * Parses configuration text into a ParlerConfig by way of the record layer.
 */
#include "local_tts/config.h"

namespace qm::local_tts {

Result<ParlerConfig> parse_parler_config(std::string_view text) { return rec::read_text<ParlerConfig>(text); }

}  // namespace qm::local_tts
