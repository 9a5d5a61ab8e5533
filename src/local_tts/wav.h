// WAV files of 32-bit IEEE float samples, built in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"

namespace qm::local_tts {

// A 44-byte header (RIFF, "fmt " of 16 bytes with format 3, "data") then the samples, little-endian.
// Fails "wav writer: ..." for a header it cannot describe (no channels, no rate), "wav write: ..." when
// the samples do not fit the format's 32-bit lengths.
Result<std::string> write_wav_f32(std::span<const float> samples, uint32_t sample_rate, uint16_t channels = 1);

}  // namespace qm::local_tts
