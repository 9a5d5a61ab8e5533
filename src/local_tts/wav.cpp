/*
 * Builds a complete WAV file of 32-bit float samples in memory. The limits are checked before
 * anything is written, since the header's size fields hold 32 bits; the header then goes out field
 * by field, followed by the samples in the order given.
 */
#include "local_tts/wav.h"

#include <cstring>
#include <limits>

namespace qm::local_tts {

namespace {
// Low byte first, as WAV requires, whatever the machine's own byte order.
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
}  // namespace

Result<std::string> write_wav_f32(std::span<const float> samples, uint32_t sample_rate, uint16_t channels) {
  if (channels == 0) return fail("wav writer: a WAV file needs at least one channel");
  if (sample_rate == 0) return fail("wav writer: the sample rate must not be zero");
  const uint64_t byte_rate = uint64_t{sample_rate} * channels * 4;
  if (byte_rate > std::numeric_limits<uint32_t>::max()) return fail("wav writer: the sample rate is too high");
  const uint64_t data_bytes = uint64_t{samples.size()} * 4;
  // The RIFF size leaves out its own 8 bytes of the 44-byte header: 10 samples give 40 data bytes,
  // a size of 76 and a file of 84.
  if (data_bytes + 36 > std::numeric_limits<uint32_t>::max()) return fail("wav write: the audio is too long for a WAV file");

  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  put_u32(out, static_cast<uint32_t>(36 + data_bytes));
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);
  put_u16(out, 3);  // IEEE float
  put_u16(out, channels);
  put_u32(out, sample_rate);
  put_u32(out, static_cast<uint32_t>(byte_rate));
  put_u16(out, static_cast<uint16_t>(channels * 4));
  put_u16(out, 32);
  out += "data";
  put_u32(out, static_cast<uint32_t>(data_bytes));
  for (float s : samples) {
    uint32_t bits;
    // Copies the float's bit pattern unchanged; values are neither scaled nor clipped.
    std::memcpy(&bits, &s, 4);
    put_u32(out, bits);
  }
  return out;
}

}  // namespace qm::local_tts
