#include "Segmenter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <type_traits>

#include "SegmentCheck.h"

namespace lame_enc {
namespace {

constexpr std::int64_t kFrame = 1152;  // samples per channel in an MPEG-1 layer III frame
constexpr std::int64_t kGrid = 49;     // frames per padding period at 44.1 kHz
constexpr std::int64_t kBlockSamples = kGrid * kFrame;  // per channel
constexpr std::int64_t kSegment = 8 * kGrid;            // nominal segment: 10.24 s at 44.1 kHz
constexpr std::int64_t kLead = 3;                       // lead frames before a join
constexpr std::int64_t kRetryLead = kLead + kGrid;      // the retry's lead keeps the grid
constexpr std::int64_t kFeedBeyond = 224;  // 1152*K + 224 samples make an instance encode K frames
// Join candidates in order of preference, in grid steps from the nominal join.
constexpr int kNudges[] = {0, -1, 1, -2, 2, -3, 3};
constexpr std::int64_t kMaxNudge = 3;
// Most frames one segment hands out: a nudged segment, or the last one with its flush frames.
constexpr std::int64_t kMaxSegmentFrames = kSegment + kMaxNudge * kGrid + 16;
// A granule louder than this many times the mean of the four before it is an onset.
constexpr double kOnsetRatio = 8.0;
constexpr std::int64_t kGranule = kFrame / 2;
// Granule energy (per channel) below which nothing counts as loud: -50 dBFS RMS.
constexpr double kQuietEnergy = kGranule * 10737.0;
constexpr std::int64_t kPieceFrames = 8 * kFrame;  // samples per channel per lame call
constexpr std::size_t kScratchBytes = 5 * kPieceFrames / 4 * 2 + 7200;  // lame.h's worst case

static_assert(std::is_same_v<std::int16_t, short>, "lame takes the samples as short");
static_assert(kSegment >= 2 * (kMaxNudge * kGrid + kLead + 3),
              "the first join must be decidable once two segments have arrived");

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<int>(std::strtol(text, nullptr, 10))
                                          : fallback;
}

}  // namespace

// Blocks hold the interleaved samples of one grid step (49 frames) of input. The stream writes a
// block front to back; segments read only the part written before they were submitted.
struct Segmenter::Block {
  explicit Block(std::size_t values)
      : pcm(std::make_unique_for_overwrite<std::int16_t[]>(values)) {}
  std::unique_ptr<std::int16_t[]> pcm;
};

struct Segmenter::Sync {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> cancel{false};
};

// One segment. The stream fills in the input fields before submitting it; from then on only the
// worker touches it until `done`, after which only the stream does.
struct Segmenter::Job {
  LameSettings settings;
  std::vector<std::shared_ptr<const Block>> blocks;  // input from grid step firstBlock on
  std::int64_t firstBlock = 0;
  std::int64_t firstKept = 0;   // frame; 0 only for the first segment, which has no lead
  std::int64_t keptFrames = 0;  // all but the last segment
  std::int64_t end = 0;         // input sample frames to feed, exclusive
  bool last = false;            // ends with the stream: lame_encode_flush
  int rejectAttempts = 0;

  std::vector<std::uint8_t> output;  // the kept frames
  BE_ERR error = BE_ERR_SUCCESSFUL;
  bool done = false;  // guarded by Sync::mutex
};

namespace {

using Job = Segmenter::Job;

// Feeds input sample frames [from, to) to `gf`; lame's output goes to `sink` unless it is null.
bool Feed(lame_global_flags* gf, const Job& job, std::int64_t from, std::int64_t to,
          std::vector<std::uint8_t>* sink, std::vector<std::uint8_t>& scratch,
          const std::atomic<bool>& cancel) {
  const int channels = job.settings.channels;
  while (from < to) {
    if (cancel.load(std::memory_order_relaxed)) return false;
    const std::int64_t offset = from % kBlockSamples;
    const int count = static_cast<int>(std::min({to - from, kBlockSamples - offset, kPieceFrames}));
    // lame's prototypes take non-const pointers but never write through them.
    short* pcm = const_cast<short*>(job.blocks[from / kBlockSamples - job.firstBlock]->pcm.get() +
                                    offset * channels);
    const int size = static_cast<int>(scratch.size());
    const int written = channels == 1
                            ? lame_encode_buffer(gf, pcm, pcm, count, scratch.data(), size)
                            : lame_encode_buffer_interleaved(gf, pcm, count, scratch.data(), size);
    if (written < 0) return false;
    if (sink != nullptr) sink->insert(sink->end(), scratch.begin(), scratch.begin() + written);
    from += count;
  }
  return true;
}

// Encodes the segment on a fresh instance that starts `lead` frames before its first kept frame.
// False when lame fails, the stream is cancelled, or a check fails.
bool EncodeAttempt(Job& job, std::int64_t lead, bool reservoir, const std::atomic<bool>& cancel) {
  LameSettings settings = job.settings;
  settings.reservoir = reservoir;
  const LamePtr lame = CreateLame(settings);
  if (!lame) return false;
  lame_global_flags* gf = lame.get();
  std::vector<std::uint8_t> scratch(kScratchBytes);
  const int scratchSize = static_cast<int>(scratch.size());
  job.output.clear();

  std::int64_t fed = (job.firstKept - lead) * kFrame;
  if (lead > 0) {
    // Encode the lead frames, then empty the reservoir; what they produced is discarded.
    const std::int64_t leadEnd = fed + lead * kFrame + kFeedBeyond;
    if (!Feed(gf, job, fed, leadEnd, nullptr, scratch, cancel)) return false;
    fed = leadEnd;
    if (lame_get_frameNum(gf) != lead) return false;
    if (lame_encode_flush_nogap(gf, scratch.data(), scratchSize) < 0) return false;
  }
  if (!Feed(gf, job, fed, job.end, &job.output, scratch, cancel)) return false;
  std::int64_t expected = job.keptFrames;
  int flushed = 0;
  if (job.last) {
    flushed = lame_encode_flush(gf, scratch.data(), scratchSize);
    expected = lame_get_frameNum(gf) - lead;
  } else {
    if (lame_get_frameNum(gf) != lead + job.keptFrames) return false;
    flushed = lame_encode_flush_nogap(gf, scratch.data(), scratchSize);
  }
  if (flushed < 0) return false;
  job.output.insert(job.output.end(), scratch.begin(), scratch.begin() + flushed);

  // Whole frames only, as many as encoded, and the first one borrows nothing from the lead.
  return SegmentOutputValid(job.output, expected, lead > 0);
}

void RunJob(Job& job, Segmenter::Sync& sync, bool run) {
  bool ok = false;
  if (run) {
    struct Attempt {
      std::int64_t lead;
      bool reservoir;
    };
    // A joined segment tries the standard lead, then a longer one on the same grid, and last an
    // encode without the reservoir, where no frame can borrow from another.
    static constexpr Attempt kJoined[] = {{kLead, true}, {kRetryLead, true}, {kLead, false}};
    static constexpr Attempt kFirst[] = {{0, true}};
    const bool first = job.firstKept == 0;
    const std::span<const Attempt> attempts =
        first ? std::span<const Attempt>(kFirst) : std::span<const Attempt>(kJoined);
    try {
      for (std::size_t i = 0; i < attempts.size() && !ok; ++i) {
        if (sync.cancel.load(std::memory_order_relaxed)) break;
        ok = EncodeAttempt(job, attempts[i].lead, attempts[i].reservoir, sync.cancel) &&
             (first || int(i) >= job.rejectAttempts);
      }
    } catch (...) {  // out of memory: the segment fails, not the process
      ok = false;
    }
  }
  if (!ok) {
    job.output.clear();
    job.output.shrink_to_fit();
    job.error = BE_ERR_INVALID_FORMAT_PARAMETERS;
  }
  job.blocks.clear();  // the input goes as soon as it is no longer needed
  // Notify under the lock: once the stream sees `done` it may destroy everything.
  std::lock_guard lock(sync.mutex);
  job.done = true;
  sync.changed.notify_all();
}

}  // namespace

bool Segmenter::Supports(const LameSettings& settings) {
  return settings.keepRate && (settings.inRate == 44100 || settings.inRate == 48000) &&
         (settings.mode == STEREO || settings.mode == MONO) && settings.reservoir;
}

unsigned Segmenter::SegmentsInFlight() {
  return std::clamp(PoolThreads(), 2u, 4u);
}

std::uint32_t Segmenter::BufferSize(const LameSettings& settings, unsigned inFlight) {
  const std::int64_t frameBytes = 144000 * std::int64_t{settings.bitrate} / settings.inRate + 1;
  return static_cast<std::uint32_t>((inFlight + 1) * kMaxSegmentFrames * frameBytes + 7200);
}

Segmenter::Segmenter(const LameSettings& settings, LamePtr single, unsigned inFlight)
    : settings_(settings),
      single_(std::move(single)),
      inFlight_(std::max(inFlight, 2u)),
      rejectAttempts_(std::clamp(EnvInt("SONNETRIX_LAME_REJECT_ATTEMPTS", 0), 0, 3)),
      sync_(std::make_shared<Sync>()) {}

Segmenter::~Segmenter() {
  sync_->cancel = true;
  if (lease_) lease_->pool().Drop(this);
  {
    std::unique_lock lock(sync_->mutex);
    sync_->changed.wait(lock, [this] {
      return std::all_of(queue_.begin(), queue_.end(), [](const auto& job) { return job->done; });
    });
  }
  queue_.clear();
  lease_.reset();  // the last stream's lease joins the pool's threads
}

BE_ERR Segmenter::Encode(const std::int16_t* pcm, std::uint32_t frames, std::uint8_t* output,
                         std::uint32_t size, std::uint32_t* written) {
  *written = 0;
  const Out out{output, size, written};
  if (error_) return error_;
  // No more input while the queue is full: memory stays at a few segments per stream.
  if (const BE_ERR error = WaitBelow(inFlight_, out)) return error;
  Append(pcm, frames);
  if (const BE_ERR error = Advance(out)) return error;
  return Drain(out, false);
}

BE_ERR Segmenter::Finish(std::uint8_t* output, std::uint32_t size, std::uint32_t* written) {
  *written = 0;
  const Out out{output, size, written};
  if (error_) return error_;
  if (!segmented_) return FinishSingle(out);
  // The open segment is the last; the buffer size allows for it beyond the queue's limit.
  if (const BE_ERR error = Submit(0, true)) return error;
  return Drain(out, true);
}

void Segmenter::Append(const std::int16_t* pcm, std::uint32_t frames) {
  const auto channels = static_cast<std::size_t>(settings_.channels);
  while (frames > 0) {
    const std::int64_t block = received_ / kBlockSamples;
    const std::int64_t offset = received_ % kBlockSamples;
    if (blocks_.empty()) firstBlock_ = block;
    if (block - firstBlock_ == static_cast<std::int64_t>(blocks_.size()))
      blocks_.push_back(std::make_shared<Block>(kBlockSamples * channels));
    const auto count =
        static_cast<std::uint32_t>(std::min<std::int64_t>(frames, kBlockSamples - offset));
    std::memcpy(blocks_.back()->pcm.get() + offset * channels, pcm,
                count * channels * sizeof(std::int16_t));
    pcm += count * channels;
    frames -= count;
    received_ += count;
  }
}

double Segmenter::GranuleEnergy(std::int64_t granule) const {
  const auto channels = static_cast<std::int64_t>(settings_.channels);
  const std::int64_t first = granule * kGranule;  // a granule never straddles two blocks
  const std::int16_t* pcm =
      blocks_[first / kBlockSamples - firstBlock_]->pcm.get() + first % kBlockSamples * channels;
  std::int64_t sum = 0;
  for (std::int64_t i = 0; i < kGranule * channels; ++i) sum += std::int64_t{pcm[i]} * pcm[i];
  return static_cast<double>(sum) / static_cast<double>(channels);
}

// How sharply the sound rises in frames join-1 .. join+2, the frames whose bits a join starved:
// the largest ratio of a granule's energy to the mean of the four granules before it. Frame m's
// granules are 2m-1 and 2m (the encoder delay is one granule).
double Segmenter::OnsetScore(std::int64_t join) const {
  double score = 0;
  for (std::int64_t g = 2 * join - 3; g <= 2 * join + 4; ++g) {
    double before = 0;
    for (std::int64_t k = g - 4; k < g; ++k) before += GranuleEnergy(k);
    score = std::max(score, GranuleEnergy(g) / std::max(before / 4, kQuietEnergy));
  }
  return score;
}

// Where the instance of the segment after the open one starts: the first candidate in order of
// preference without an onset, else the one with the weakest. Empty while the input does not yet
// reach far enough to tell; the choice depends on the audio only, never on when it is made.
std::optional<std::int64_t> Segmenter::NextStart() {
  std::size_t best = 0;
  for (std::size_t i = 0; i < std::size(kNudges); ++i) {
    const std::int64_t start = start_ + kSegment + kNudges[i] * kGrid;
    const std::int64_t join = start + kLead;
    if (received_ < (join + 3) * kFrame) return std::nullopt;
    if (!scores_[i]) scores_[i] = OnsetScore(join);
    if (*scores_[i] < kOnsetRatio) return start;
    if (*scores_[i] < *scores_[best]) best = i;
  }
  return start_ + kSegment + kNudges[best] * kGrid;
}

BE_ERR Segmenter::Advance(Out out) {
  if (!segmented_) {
    if (received_ < 2 * kSegment * kFrame) return BE_ERR_SUCCESSFUL;
    segmented_ = true;
    single_.reset();
  }
  while (const std::optional<std::int64_t> next = NextStart()) {
    if (const BE_ERR error = WaitBelow(inFlight_, out)) return error;
    if (const BE_ERR error = Submit(*next, false)) return error;
  }
  return BE_ERR_SUCCESSFUL;
}

BE_ERR Segmenter::Submit(std::int64_t nextStart, bool last) {
  auto job = std::make_shared<Job>();
  job->settings = settings_;
  job->firstKept = kept_;
  job->last = last;
  job->end = last ? received_ : (nextStart + kLead) * kFrame + kFeedBeyond;
  job->keptFrames = last ? 0 : nextStart + kLead - kept_;
  job->rejectAttempts = rejectAttempts_;
  // A joined segment's input starts a grid step before its instance, for the retry's longer lead.
  job->firstBlock = kept_ == 0 ? 0 : (start_ - kGrid) / kGrid;
  const std::int64_t lastBlock = (job->end - 1) / kBlockSamples;
  for (std::int64_t b = job->firstBlock; b <= lastBlock; ++b)
    job->blocks.push_back(blocks_[b - firstBlock_]);

  if (!lease_) lease_.emplace();
  queue_.push_back(job);
  lease_->pool().Submit(this, [job, sync = sync_](bool run) { RunJob(*job, *sync, run); });

  if (!last) {
    start_ = nextStart;
    kept_ = nextStart + kLead;
    scores_.fill(std::nullopt);
    const std::int64_t keepFrom = (start_ - kGrid) / kGrid;
    while (!blocks_.empty() && firstBlock_ < keepFrom) {
      blocks_.pop_front();
      ++firstBlock_;
    }
  }
  return BE_ERR_SUCCESSFUL;
}

// Hands out finished segments in order. With `wait`, waits for each and fails if one does not
// fit; without, stops at the first unfinished one or when the buffer is full.
BE_ERR Segmenter::Drain(Out out, bool wait) {
  while (!queue_.empty()) {
    Job& job = *queue_.front();
    {
      std::unique_lock lock(sync_->mutex);
      if (!job.done && !wait) return BE_ERR_SUCCESSFUL;
      sync_->changed.wait(lock, [&job] { return job.done; });
    }
    if (job.error) return error_ = job.error;
    const std::size_t count =
        std::min<std::size_t>(job.output.size() - handedOut_, out.size - *out.written);
    std::memcpy(out.data + *out.written, job.output.data() + handedOut_, count);
    *out.written += static_cast<std::uint32_t>(count);
    handedOut_ += count;
    if (handedOut_ < job.output.size()) return wait ? BE_ERR_BUFFER_TOO_SMALL : BE_ERR_SUCCESSFUL;
    queue_.pop_front();
    handedOut_ = 0;
  }
  return BE_ERR_SUCCESSFUL;
}

// Waits until fewer than `count` segments are queued, handing out the oldest ones.
BE_ERR Segmenter::WaitBelow(std::size_t count, Out out) {
  while (queue_.size() >= count) {
    Job& job = *queue_.front();
    {
      std::unique_lock lock(sync_->mutex);
      sync_->changed.wait(lock, [&job] { return job.done; });
    }
    const std::size_t before = queue_.size();
    if (const BE_ERR error = Drain(out, false)) return error;
    // The buffer is sized for every queued segment; this cannot stall, but must never spin.
    if (queue_.size() == before) return BE_ERR_BUFFER_TOO_SMALL;
  }
  return BE_ERR_SUCCESSFUL;
}

// The stream stayed shorter than two segments: one instance, exactly as a plain stream.
BE_ERR Segmenter::FinishSingle(Out out) {
  if (!single_) return BE_ERR_INVALID_FORMAT_PARAMETERS;
  Job all;
  all.settings = settings_;
  all.end = received_;
  all.blocks.assign(blocks_.begin(), blocks_.end());
  all.firstBlock = firstBlock_;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> scratch(kScratchBytes);
  const std::atomic<bool> never{false};
  if (!Feed(single_.get(), all, 0, received_, &bytes, scratch, never))
    return BE_ERR_INVALID_FORMAT_PARAMETERS;
  const int flushed =
      lame_encode_flush(single_.get(), scratch.data(), static_cast<int>(scratch.size()));
  if (flushed < 0) return BE_ERR_INVALID_FORMAT_PARAMETERS;
  bytes.insert(bytes.end(), scratch.begin(), scratch.begin() + flushed);
  if (bytes.size() > out.size) return BE_ERR_BUFFER_TOO_SMALL;
  std::memcpy(out.data, bytes.data(), bytes.size());
  *out.written = static_cast<std::uint32_t>(bytes.size());
  blocks_.clear();
  return BE_ERR_SUCCESSFUL;
}

}  // namespace lame_enc
