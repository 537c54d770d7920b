#include "tags/Loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>

namespace sonnetrix {

namespace {

// Gating blocks are 400 ms long and start every 100 ms: the blocks across a join are those that
// begin in the last 300 ms before it.
constexpr unsigned long kStepMs = 100;
constexpr unsigned long kHeadMs = 300;
constexpr unsigned long kTailMs = 400;

std::size_t FramesOf(unsigned long ms, unsigned long rate) {
  return static_cast<std::size_t>(std::uint64_t{rate} * ms / 1000);
}

}  // namespace

struct LoudnessMeter::State {
  ebur128_state* meter = nullptr;  // null when libebur128 could not set up
  ~State() {
    if (meter) ebur128_destroy(&meter);
  }
};

LoudnessMeter::LoudnessMeter(unsigned channels, unsigned long sampleRate, bool keepEdges)
    : state_(std::make_unique<State>()),
      channels_(std::max(channels, 1u)),
      sampleRate_(sampleRate),
      keepEdges_(keepEdges) {
  // Block energies are kept, not binned, so the figure is exact rather than rounded to a bin.
  state_->meter = ebur128_init(channels_, sampleRate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
  if (keepEdges_) {
    head_.reserve(FramesOf(kHeadMs, sampleRate_) * channels_);
    tail_.resize(FramesOf(kTailMs, sampleRate_) * channels_);
  }
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::Add(std::span<const std::int16_t> samples) {
  const std::size_t frames = samples.size() / channels_;
  if (!state_->meter || frames == 0) return;
  samples = samples.first(frames * channels_);
  ebur128_add_frames_short(state_->meter, samples.data(), frames);
  frames_ += frames;
  if (!keepEdges_ || tail_.empty()) return;
  const std::size_t headRoom = head_.capacity() - head_.size();
  head_.insert(head_.end(), samples.begin(), samples.begin() + std::min(headRoom, samples.size()));
  // Only the last ring's worth of this block can survive in the ring.
  const std::span<const std::int16_t> kept = samples.last(std::min(samples.size(), tail_.size()));
  const std::size_t first = std::min(kept.size(), tail_.size() - tailNext_);
  std::copy_n(kept.begin(), first, tail_.begin() + tailNext_);
  std::copy(kept.begin() + first, kept.end(), tail_.begin());
  tailNext_ = (tailNext_ + kept.size()) % tail_.size();
}

std::vector<std::int16_t> LoudnessMeter::Tail() const {
  const std::size_t step = FramesOf(kStepMs, sampleRate_);
  const std::size_t partial = step ? static_cast<std::size_t>(frames_ % step) : 0;
  const std::size_t wanted =
      std::min<std::uint64_t>(FramesOf(kHeadMs, sampleRate_) + partial, frames_) * channels_;
  const std::size_t stored = std::min<std::uint64_t>(frames_ * channels_, tail_.size());
  std::vector<std::int16_t> ordered;
  ordered.reserve(stored);
  const std::size_t start = stored < tail_.size() ? 0 : tailNext_;
  for (std::size_t i = 0; i < stored; ++i) ordered.push_back(tail_[(start + i) % tail_.size()]);
  ordered.erase(ordered.begin(), ordered.end() - std::min(wanted, ordered.size()));
  return ordered;
}

double LoudnessMeter::Peak() const {
  double peak = 0;
  for (unsigned c = 0; c < channels_; ++c) {
    double p = 0;
    if (ebur128_sample_peak(state_->meter, c, &p) == EBUR128_SUCCESS) peak = std::max(peak, p);
  }
  return peak;
}

std::optional<ReplayGain> LoudnessMeter::Track() const {
  const LoudnessMeter* self = this;
  return Album({&self, 1});
}

std::optional<ReplayGain> LoudnessMeter::Album(std::span<const LoudnessMeter* const> meters) {
  std::vector<ebur128_state*> states;
  std::vector<std::unique_ptr<LoudnessMeter>> joins;
  double peak = 0;
  const LoudnessMeter* previous = nullptr;
  for (const LoudnessMeter* meter : meters) {
    if (!meter || !meter->state_->meter) continue;
    states.push_back(meter->state_->meter);
    peak = std::max(peak, meter->Peak());
    if (previous && previous->keepEdges_ && meter->keepEdges_ &&
        previous->channels_ == meter->channels_ && previous->sampleRate_ == meter->sampleRate_) {
      auto join = std::make_unique<LoudnessMeter>(meter->channels_, meter->sampleRate_);
      join->Add(previous->Tail());
      join->Add(meter->head_);
      if (join->state_->meter) states.push_back(join->state_->meter);
      joins.push_back(std::move(join));
    }
    previous = meter;
  }
  double loudness = 0;
  if (states.empty() ||
      ebur128_loudness_global_multiple(states.data(), states.size(), &loudness) !=
          EBUR128_SUCCESS ||
      !std::isfinite(loudness)) {
    return std::nullopt;
  }
  return ReplayGain{kReplayGainReferenceLufs - loudness, peak};
}

}  // namespace sonnetrix
