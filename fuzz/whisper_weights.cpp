// A speech-recognition model's weight file from outside (safetensors), loaded into a small Whisper
// of a fixed configuration: every tensor's presence, shape and values checked before the tensor
// library sees it, or a refusal, without a crash. A model that loads also encodes a short
// spectrogram, so what was loaded is used.
#include <cstdlib>
#include <span>
#include <vector>

#include "local_stt/whisper.h"
#include "safetensors/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const qm::local_stt::WhisperConfig config = [] {
    auto parsed = qm::local_stt::parse_whisper_config(
        R"({"d_model":4,"encoder_layers":1,"encoder_attention_heads":2,"encoder_ffn_dim":8,"decoder_layers":1,)"
        R"("decoder_attention_heads":2,"decoder_ffn_dim":8,"num_mel_bins":80,"vocab_size":8,)"
        R"("max_source_positions":4,"max_target_positions":4})");
    if (!parsed) std::abort();
    return *parsed;
  }();
  auto file = qm::safetensors::File::view(std::as_bytes(std::span(data, size)));
  if (!file) return 0;
  auto model = qm::local_stt::WhisperModel::build(*file, config, 1);
  if (!model) return 0;
  // Two convolutions of stride 1 and 2 turn 8 frames into the 4 audio positions.
  const std::vector<float> mel(80 * 8, 0.25f);
  (void)(*model)->encode(mel, 8);
  return 0;
}
