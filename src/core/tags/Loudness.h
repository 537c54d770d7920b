#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonnetrix {

// ReplayGain 2.0 figures: the gain that brings a programme to the reference loudness, and its
// sample peak (1.0 is full scale).
struct ReplayGain {
  double gain = 0;  // dB
  double peak = 0;
};

inline constexpr double kReplayGainReferenceLufs = -18.0;

// Integrated loudness after ITU-R BS.1770 / EBU R 128 (K-weighting, 400 ms blocks every 100 ms,
// absolute and relative gates) and sample peak of one file's 16-bit samples, as libebur128 and
// FFmpeg's ebur128 filter measure them. It runs beside the encoder on every sample, so it is
// written for speed: both channels of a frame go through the filters together, and only one
// energy per 100 ms is kept (memory grows by 8 bytes per 100 ms of sound). Fed by one thread at a
// time.
class LoudnessMeter {
 public:
  // `channels`: 1 or 2 (a third and further channels are not measured).
  LoudnessMeter(unsigned channels, unsigned long sampleRate);

  // Interleaved samples; a trailing partial frame is ignored.
  void Add(std::span<const std::int16_t> samples);
  // Nothing when the sound lies entirely below the absolute gate (silence) or lasts under 400 ms.
  std::optional<ReplayGain> Track() const;
  // The same over several files played one after the other in the order given: the measure of
  // their concatenation (exact when each lasts a whole number of 100 ms steps).
  static std::optional<ReplayGain> Album(std::span<const LoudnessMeter* const> meters);

 private:
  using Pair = double __attribute__((vector_size(16)));  // one value per channel
  struct Biquad {
    double b0, b1, b2, a1, a2;
  };

  // Measures one frame at the measured rate.
  struct Filters;

  unsigned channels_;
  // The K-weighting's head filter cannot be built below twice its corner frequency (and is poor
  // near it): slower files are measured after interpolation to `upsample_` times their rate, by a
  // polyphase windowed-sinc filter of kTaps input frames per phase.
  static constexpr std::size_t kTaps = 32;
  unsigned upsample_ = 1;
  std::vector<double> kernel_;  // [phase * kTaps + k], for the input frame k back
  std::vector<Pair> history_;   // the last kTaps input frames, newest at historyAt_
  std::size_t historyAt_ = 0;
  std::size_t step_;  // frames per 100 ms, at the measured rate
  Biquad pre_{}, rlb_{};
  Pair x1_{}, x2_{}, y1_{}, y2_{}, z1_{}, z2_{};  // filter histories
  Pair partial_{};                                // energy of the step in progress
  std::size_t partialFrames_ = 0;
  std::vector<double> steps_;  // summed channel energy of each whole 100 ms step
  int peak_ = 0;               // largest sample magnitude
};

}  // namespace sonnetrix
