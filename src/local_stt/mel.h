// Whisper's audio front end: 16 kHz samples to a log-mel spectrogram (FFT size 400, hop 160, a
// periodic Hann window, frames centred with reflected edges).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qm::local_stt {

inline constexpr int kSampleRate = 16000;
inline constexpr int kFftSize = 400;
inline constexpr int kHop = 160;
inline constexpr int kFreqBins = kFftSize / 2 + 1;        // 201
inline constexpr int64_t kChunkSamples = 30 * kSampleRate;  // 480,000
inline constexpr int64_t kChunkFrames = kChunkSamples / kHop;  // 3,000

// The area-normalised (Slaney) triangular mel filter bank for 16 kHz audio and 201 frequency bins,
// mel_bins rows of 201 values, row by row: the bank Whisper's models were trained with.
std::vector<float> mel_filters(int mel_bins);

// The log-mel spectrogram of `samples` (one frame per hop, the last centred frame dropped), mel_bins
// rows of samples.size() / 160 values: log10 of the filtered power (at least 1e-10), floored at the
// maximum less 8, then (x + 4) / 4. The frames are shared out among `threads` threads (0: one per
// hardware thread, at most 8).
std::vector<float> log_mel_spectrogram(std::span<const float> samples, std::span<const float> filters, int mel_bins,
                                       int threads = 0);

}  // namespace qm::local_stt
