#include "tags/Loudness.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace sonnetrix {

namespace {

constexpr double kFullScale = 32768.0;  // 16-bit samples as fractions of full scale
constexpr double kAbsoluteGateLufs = -70.0;
constexpr double kRelativeGateLu = -10.0;
constexpr std::size_t kStepsPerBlock = 4;  // 400 ms blocks, 100 ms apart
// Slower files are measured interpolated to at least this rate.
constexpr unsigned long kLeastMeasuredRate = 8000;

double Loudness(double energy) {
  return -0.691 + 10 * std::log10(energy);
}

// One 100 ms step of a programme: its summed energy and its length in frames.
struct Step {
  double energy;
  std::size_t frames;
};

// BS.1770's gated integration over a programme's steps.
std::optional<double> IntegratedLoudness(const std::vector<Step>& steps) {
  std::vector<double> blocks;
  for (std::size_t i = kStepsPerBlock; i <= steps.size(); ++i) {
    double energy = 0;
    std::size_t frames = 0;
    for (std::size_t k = i - kStepsPerBlock; k < i; ++k) {
      energy += steps[k].energy;
      frames += steps[k].frames;
    }
    blocks.push_back(energy / static_cast<double>(frames));
  }
  const auto gatedMean = [&blocks](double gateLufs) -> std::optional<double> {
    double sum = 0;
    std::size_t count = 0;
    for (double block : blocks) {
      if (block > 0 && Loudness(block) > gateLufs) {
        sum += block;
        ++count;
      }
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
  };
  const std::optional<double> absolute = gatedMean(kAbsoluteGateLufs);
  if (!absolute) return std::nullopt;
  const std::optional<double> relative = gatedMean(Loudness(*absolute) + kRelativeGateLu);
  if (!relative) return std::nullopt;
  return Loudness(*relative);
}

}  // namespace

LoudnessMeter::LoudnessMeter(unsigned channels, unsigned long sampleRate)
    : channels_(std::max(channels, 1u)) {
  sampleRate = std::max<unsigned long>(sampleRate, 1);
  if (sampleRate < kLeastMeasuredRate) {
    upsample_ = static_cast<unsigned>((kLeastMeasuredRate + sampleRate - 1) / sampleRate);
    // An interpolating low-pass a little below the file's Nyquist frequency (images of its
    // content must not reach the measure), Blackman-windowed; each phase sums to one, so that
    // the interpolated signal keeps the file's level.
    const std::size_t length = kTaps * upsample_;
    const double centre = (static_cast<double>(length) - 1) / 2;
    const double cutoff = 0.92;  // of the file's Nyquist frequency
    kernel_.assign(length, 0);
    for (std::size_t phase = 0; phase < upsample_; ++phase) {
      double sum = 0;
      for (std::size_t k = 0; k < kTaps; ++k) {
        const std::size_t n = phase + k * upsample_;
        const double t = (static_cast<double>(n) - centre) / upsample_;
        const double sinc =
            t == 0 ? 1.0
                   : std::sin(std::numbers::pi * cutoff * t) / (std::numbers::pi * cutoff * t);
        const double w = 2 * std::numbers::pi * static_cast<double>(n) / (length - 1);
        const double window = 0.42 - 0.5 * std::cos(w) + 0.08 * std::cos(2 * w);
        kernel_[phase * kTaps + k] = sinc * window;
        sum += sinc * window;
      }
      for (std::size_t k = 0; k < kTaps; ++k) kernel_[phase * kTaps + k] /= sum;
    }
    history_.assign(kTaps, Pair{});
  }
  const unsigned long measuredRate = sampleRate * upsample_;
  step_ = std::max<std::size_t>(1, static_cast<std::size_t>((measuredRate + 5) / 10));
  // K-weighting for any sample rate, from the analogue prototypes of BS.1770's 48 kHz filters (the
  // same derivation as libebur128's): a high shelf for the head, then the RLB high-pass.
  const double rate = static_cast<double>(measuredRate);
  double f0 = 1681.974450955533;
  const double gainDb = 3.999843853973347;
  double q = 0.7071752369554196;
  double k = std::tan(std::numbers::pi * f0 / rate);
  const double vh = std::pow(10.0, gainDb / 20.0);
  const double vb = std::pow(vh, 0.4996667741545416);
  double a0 = 1.0 + k / q + k * k;
  pre_ = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
          2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  f0 = 38.13547087602444;
  q = 0.5003270373238773;
  k = std::tan(std::numbers::pi * f0 / rate);
  a0 = 1.0 + k / q + k * k;
  rlb_ = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
}

void LoudnessMeter::Add(std::span<const std::int16_t> samples) {
  const std::size_t frames = samples.size() / channels_;
  const Pair pb0 = {pre_.b0, pre_.b0}, pb1 = {pre_.b1, pre_.b1}, pb2 = {pre_.b2, pre_.b2};
  const Pair pa1 = {pre_.a1, pre_.a1}, pa2 = {pre_.a2, pre_.a2};
  const Pair ra1 = {rlb_.a1, rlb_.a1}, ra2 = {rlb_.a2, rlb_.a2};
  Pair x1 = x1_, x2 = x2_, y1 = y1_, y2 = y2_, z1 = z1_, z2 = z2_, energy = partial_;
  std::size_t inStep = partialFrames_;
  int peak = peak_;
  const bool stereo = channels_ >= 2;
  // One frame at the measured rate through both filters, into the step's energy. Direct form I,
  // ordered so that only the last product waits for the previous output.
  const auto measure = [&](const Pair x) __attribute__((always_inline)) {
    const Pair y = ((pb0 * x + pb1 * x1 + pb2 * x2) - pa2 * y2) - pa1 * y1;
    const Pair z = ((y - 2.0 * y1 + y2) - ra2 * z2) - ra1 * z1;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    z2 = z1;
    z1 = z;
    energy += z * z;
    if (++inStep == step_) {
      steps_.push_back((energy[0] + energy[1]) / (kFullScale * kFullScale));
      energy = Pair{};
      inStep = 0;
    }
  };
  const std::int16_t* s = samples.data();
  for (std::size_t f = 0; f < frames; ++f, s += channels_) {
    const int left = s[0], right = stereo ? s[1] : 0;
    peak = std::max({peak, std::abs(left), std::abs(right)});
    const Pair x = {static_cast<double>(left), static_cast<double>(right)};
    if (upsample_ == 1) {
      measure(x);
      continue;
    }
    historyAt_ = (historyAt_ + 1) % kTaps;
    history_[historyAt_] = x;
    for (unsigned phase = 0; phase < upsample_; ++phase) {
      const double* h = &kernel_[phase * kTaps];
      Pair sum{};
      for (std::size_t k = 0; k < kTaps; ++k) {
        sum += h[k] * history_[(historyAt_ + kTaps - k) % kTaps];
      }
      measure(sum);
    }
  }
  // After long silence the histories decay towards denormal numbers, which are slow to compute
  // with; below any audible trace of a 16-bit sample they are zero.
  const auto flush = [](Pair& v) {
    for (int c = 0; c < 2; ++c) {
      if (std::abs(v[c]) < 1e-20) v[c] = 0;
    }
  };
  for (Pair* v : {&x1, &x2, &y1, &y2, &z1, &z2}) flush(*v);
  x1_ = x1, x2_ = x2, y1_ = y1, y2_ = y2, z1_ = z1, z2_ = z2, partial_ = energy;
  partialFrames_ = inStep;
  peak_ = peak;
}

std::optional<ReplayGain> LoudnessMeter::Track() const {
  const LoudnessMeter* self = this;
  return Album({&self, 1});
}

std::optional<ReplayGain> LoudnessMeter::Album(std::span<const LoudnessMeter* const> meters) {
  std::vector<Step> steps;
  double peak = 0;
  Step carried{0, 0};  // the previous file's unfinished step, which the next one completes
  for (const LoudnessMeter* meter : meters) {
    if (!meter) continue;
    peak = std::max(peak, meter->peak_ / kFullScale);
    for (std::size_t i = 0; i < meter->steps_.size(); ++i) {
      steps.push_back({meter->steps_[i] + (i == 0 ? carried.energy : 0),
                       meter->step_ + (i == 0 ? carried.frames : 0)});
    }
    if (!meter->steps_.empty()) carried = {0, 0};
    carried.energy += (meter->partial_[0] + meter->partial_[1]) / (kFullScale * kFullScale);
    carried.frames += meter->partialFrames_;
  }
  const std::optional<double> loudness = IntegratedLoudness(steps);
  if (!loudness) return std::nullopt;
  return ReplayGain{kReplayGainReferenceLufs - *loudness, peak};
}

}  // namespace sonnetrix
