#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Integrated loudness (EBU R 128) and sample peak of one file's 16-bit samples, over libebur128.
// Fed by one thread at a time; memory grows by a few bytes per second of sound, plus, with
// `keepEdges`, a fixed 0.7 s of samples.
class LoudnessMeter {
 public:
  // `keepEdges`: keep the first and last moments of the sound, so that Album can measure the
  // blocks that straddle the joins between this file and its neighbours.
  LoudnessMeter(unsigned channels, unsigned long sampleRate, bool keepEdges = false);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  // Interleaved samples; a trailing partial frame is ignored.
  void Add(std::span<const std::int16_t> samples);
  // Nothing when the meter could not be set up or the sound lies entirely below the gate (silence).
  std::optional<ReplayGain> Track() const;
  // The same over several files played one after the other, in the order given: every file's own
  // gating blocks, and those across each join (measured from the kept edges when both neighbours
  // kept them and share a format). Exact when the files last whole multiples of 100 ms.
  static std::optional<ReplayGain> Album(std::span<const LoudnessMeter* const> meters);

 private:
  struct State;  // libebur128's state, whose type cannot be declared ahead
  double Peak() const;
  // The kept last samples, oldest first: the last 300 ms plus what follows the last whole 100 ms.
  std::vector<std::int16_t> Tail() const;

  std::unique_ptr<State> state_;
  unsigned channels_;
  unsigned long sampleRate_;
  bool keepEdges_;
  std::uint64_t frames_ = 0;        // frames added
  std::vector<std::int16_t> head_;  // the first 300 ms
  std::vector<std::int16_t> tail_;  // ring of the last 400 ms
  std::size_t tailNext_ = 0;        // where the ring's next sample goes
};

}  // namespace sonnetrix
