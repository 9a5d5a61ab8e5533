#include "local_stt/mel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

namespace qm::local_stt {

namespace {

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kMelLinear = 200.0 / 3.0;
constexpr double kMelBreakHz = 1000.0;
constexpr double kMelBreak = kMelBreakHz / kMelLinear;
const double kMelLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double hz) {
  return hz < kMelBreakHz ? hz / kMelLinear : kMelBreak + std::log(hz / kMelBreakHz) / kMelLogStep;
}
double mel_to_hz(double mel) {
  return mel < kMelBreak ? mel * kMelLinear : kMelBreakHz * std::exp(kMelLogStep * (mel - kMelBreak));
}

using Complex = std::complex<double>;

// The odd part of kFftSize: the transform halves down to this length, then transforms directly.
constexpr size_t kOddLength = 25;
static_assert(kFftSize % kOddLength == 0 && ((kFftSize / kOddLength) & (kFftSize / kOddLength - 1)) == 0);

// The tables of one transform size: `twiddle[j]` is exp(-2 pi i j / kFftSize), `odd[k * 25 + t]` the
// direct transform's factor for output k and input t.
struct FftTables {
  std::vector<Complex> twiddle = std::vector<Complex>(kFftSize);
  std::vector<Complex> odd = std::vector<Complex>(kOddLength * kOddLength);
  FftTables() {
    for (int i = 0; i < kFftSize; ++i) twiddle[i] = std::polar(1.0, -2.0 * std::numbers::pi * i / kFftSize);
    const size_t step = kFftSize / kOddLength;
    for (size_t k = 0; k < kOddLength; ++k)
      for (size_t t = 0; t < kOddLength; ++t) odd[k * kOddLength + t] = twiddle[(k * t % kOddLength) * step];
  }
};

// Products written out: std::complex's operator* also checks for infinities, which costs more than
// the product itself here.
Complex times(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Mixed-radix FFT of real input over a length that divides kFftSize: halves while the length is even,
// a direct transform of the odd rest. A transform of length n reads its input at `stride`.
void fft(const double* in, size_t n, size_t stride, const FftTables& tables, Complex* out) {
  if (n == kOddLength) {
    for (size_t k = 0; k < n; ++k) {
      const Complex* factor = tables.odd.data() + k * kOddLength;
      double re = 0, im = 0;
      for (size_t t = 0; t < n; ++t) {
        re += in[t * stride] * factor[t].real();
        im += in[t * stride] * factor[t].imag();
      }
      out[k] = {re, im};
    }
    return;
  }
  const size_t step = kFftSize / n, half = n / 2;
  fft(in, half, stride * 2, tables, out);
  fft(in + stride, half, stride * 2, tables, out + half);
  for (size_t k = 0; k < half; ++k) {
    Complex even = out[k];
    Complex odd = times(tables.twiddle[k * step], out[k + half]);
    out[k] = even + odd;
    out[k + half] = even - odd;
  }
}

}  // namespace

std::vector<float> mel_filters(int mel_bins) {
  const double top = hz_to_mel(kSampleRate / 2.0);
  std::vector<double> edges(static_cast<size_t>(mel_bins) + 2);
  for (size_t i = 0; i < edges.size(); ++i)
    edges[i] = mel_to_hz(top * static_cast<double>(i) / static_cast<double>(mel_bins + 1));
  std::vector<float> out(static_cast<size_t>(mel_bins) * kFreqBins, 0.0f);
  for (int m = 0; m < mel_bins; ++m) {
    double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
    double area = 2.0 / (hi - lo);
    for (int k = 0; k < kFreqBins; ++k) {
      double f = static_cast<double>(k) * kSampleRate / kFftSize;
      double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
      out[static_cast<size_t>(m) * kFreqBins + k] = static_cast<float>(w * area);
    }
  }
  return out;
}

std::vector<float> log_mel_spectrogram(std::span<const float> samples, std::span<const float> filters, int mel_bins,
                                       int threads) {
  const auto n = static_cast<int64_t>(samples.size());
  const int64_t frames = n / kHop;
  std::vector<float> out(static_cast<size_t>(mel_bins) * static_cast<size_t>(frames));
  if (frames == 0) return out;
  std::vector<double> window(kFftSize);
  for (int i = 0; i < kFftSize; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kFftSize);
  const FftTables tables;
  // Each triangular filter covers a few bins: the span of its nonzero values, [first, last).
  std::vector<std::pair<int, int>> reach(static_cast<size_t>(mel_bins), {0, 0});
  for (int m = 0; m < mel_bins; ++m) {
    const float* row = filters.data() + static_cast<size_t>(m) * kFreqBins;
    int first = 0, last = kFreqBins;
    while (first < last && row[first] == 0.0f) ++first;
    while (last > first && row[last - 1] == 0.0f) --last;
    reach[static_cast<size_t>(m)] = {first, last};
  }
  // Centred frames reach half a window past each end; the signal is reflected there.
  auto sample = [&](int64_t i) -> double {
    if (n == 1) return samples[0];
    while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
    return samples[static_cast<size_t>(i)];
  };

  auto work = [&](int64_t first, int64_t last) {
    std::vector<double> in(kFftSize);
    std::vector<Complex> spec(kFftSize);
    std::vector<double> power(kFreqBins);
    for (int64_t t = first; t < last; ++t) {
      int64_t start = t * kHop - kFftSize / 2;
      for (int i = 0; i < kFftSize; ++i) in[i] = sample(start + i) * window[i];
      fft(in.data(), kFftSize, 1, tables, spec.data());
      for (int k = 0; k < kFreqBins; ++k) power[k] = std::norm(spec[k]);
      for (int m = 0; m < mel_bins; ++m) {
        double sum = 0;
        const float* row = filters.data() + static_cast<size_t>(m) * kFreqBins;
        for (int k = reach[static_cast<size_t>(m)].first; k < reach[static_cast<size_t>(m)].second; ++k) sum += row[k] * power[k];
        out[static_cast<size_t>(m) * static_cast<size_t>(frames) + static_cast<size_t>(t)] =
            static_cast<float>(std::log10(std::max(sum, 1e-10)));
      }
    }
  };
  const int64_t workers = std::clamp<int64_t>(threads > 0 ? threads : std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::jthread> pool;
  for (int64_t w = 0; w < workers; ++w) pool.emplace_back(work, frames * w / workers, frames * (w + 1) / workers);
  pool.clear();

  float top = *std::max_element(out.begin(), out.end());
  for (float& v : out) v = (std::max(v, top - 8.0f) + 4.0f) / 4.0f;
  return out;
}

}  // namespace qm::local_stt
