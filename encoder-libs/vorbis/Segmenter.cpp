#include "Segmenter.h"

#include <sys/mman.h>

#include <climits>
#include <cmath>
#include <cstdio>

#include "Encoder.h"

namespace vorbis_lib {
namespace {

constexpr int64_t kGrid = 1024;               // instances start on this grid of stream frames
constexpr int64_t kBlockFrames = 16 * kGrid;  // frames per input block
constexpr int kPieceFrames = 1024;  // frames per libvorbis call, as a plain stream feeds it
constexpr int kRetries = 2;  // the whole window with a longer warm-up, then the measured phase
constexpr int64_t kFadeInFrames = 32 * kGrid;  // 0.74 s at 44.1 kHz, within the warm-up
// How far before its segment's retry start a retry's instance may start: a grid step, and the
// alignment of its start (see AlignedStart).
constexpr int64_t kRetryReach = 16 * kGrid;

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<int>(std::strtol(text, nullptr, 10))
                                          : fallback;
}

// Test hook: SONNETRIX_VORBIS_JOIN_REPORT names a file that gets a line per join ("join GRANULE
// IDENTICAL ATTEMPT", ATTEMPT 0 at once, 1 or 2 after re-encodes, 3 after a take-over), per
// boundary whose segment was taken over for good ("takeover BOUNDARY"), per fallback ("fallback
// START") and for the first grids' probe ("probe PHASE MOVED").
void Report(const char* format, long long a, long long b = 0, long long c = 0) {
  const char* path = std::getenv("SONNETRIX_VORBIS_JOIN_REPORT");
  if (path == nullptr || *path == '\0') return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, format, a, b, c);
    std::fclose(file);
  }
}

int64_t FloorTo(int64_t value, int64_t step) {
  return value >= 0 ? value / step * step : -((-value + step - 1) / step) * step;
}

int64_t CeilTo(int64_t value, int64_t step) {
  return -FloorTo(-value, step);
}

// Input blocks are mapped, not taken from the heap: a block freed in the middle of the heap would
// stay resident until everything above it is freed too, so a stream's memory would follow the most
// input it ever held rather than what it holds now.
int16_t* NewBlock(int channels) {
  void* block = mmap(nullptr, size_t(kBlockFrames) * size_t(channels) * sizeof(int16_t),
                     PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block != MAP_FAILED ? static_cast<int16_t*>(block) : nullptr;
}

void FreeBlock(int16_t* block, int channels) {
  if (block != nullptr) munmap(block, size_t(kBlockFrames) * size_t(channels) * sizeof(int16_t));
}

// libvorbis carries two things from one block to the next besides the block sizes: its transient
// detector's history, which a segment's warm-up rebuilds exactly (see AlignedStart), and the peak
// level its psychoacoustics code each block against, which rises with every loud block and decays
// by a few dB a second. vorbis_analysis_blockout leaves that level in the block's internal record,
// whose layout (vorbis_block_internal: the delay pointer, then the level) is private but has not
// changed since libvorbis 1.1; PeakLayoutKnown checks it on a fresh block before any use.
struct BlockInternal {
  float** pcmdelay;
  float ampmax;
  int blocktype;
  oggpack_buffer* packetblob[15];
};

float Peak(const vorbis_block& block) {
  return static_cast<const BlockInternal*>(block.internal)->ampmax;
}

bool PeakLayoutKnown(vorbis_block& block) {
  const auto* internal = static_cast<const BlockInternal*>(block.internal);
  return internal != nullptr && internal->ampmax == -9999.0f && internal->blocktype == 0 &&
         internal->packetblob[7] == &block.opb;
}

// libvorbis's transient detector sums its last 15 steps of 64 frames and redoes the sum from
// scratch every 15 steps, counted from the instance's first frame, so where the cycle starts
// decides how that sum rounds. A start a multiple of 960 frames into the stream keeps the first
// instance's cycle; the latest such start at or before `start` (a multiple of 64) that keeps its
// place on the 1024-frame grid lies up to 14 grid steps earlier.
int64_t AlignedStart(int64_t start) {
  return start - (start / 64 % 15) * 1024;
}

bool SamePeak(const Packet& a, const Packet& b) {
  return std::memcmp(&a.peak, &b.peak, sizeof a.peak) == 0;
}

bool SameBytes(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Encoded packets, in stream coordinates, and their bytes.
struct PacketList {
  Array<Packet> packets;
  Bytes data;

  const uint8_t* Data(const Packet& p) const { return data.data() + p.offset; }
  bool CopyFrom(const PacketList& other) {
    packets.Clear();
    data.Clear();
    return packets.Append(other.packets.data(), other.packets.size()) &&
           data.Append(other.data.data(), other.data.size());
  }
};

// One libvorbis encoder whose first sample is stream frame `from`; it keeps its packets.
class Instance {
 public:
  // Blocks whose packets end before stream frame `codeFrom` are split but not coded (see Drain).
  bool Start(const Settings& settings, int64_t from, int64_t codeFrom) {
    from_ = from;
    fadeIn_ = from > 0 ? kFadeInFrames : 0;
    splitOnly_ = std::max(codeFrom - from, int64_t{0});
    channels_ = settings.channels;
    if (!encoder_.SetupCodec(settings.channels, settings.rate, settings.quality)) return false;
    ogg_packet ident, comments, setup;
    if (vorbis_analysis_headerout(&encoder_.dsp_, &encoder_.comment_, &ident, &comments, &setup) !=
        0)
      return false;
    return ident_.Append(ident.packet, size_t(ident.bytes)) &&
           setup_.Append(setup.packet, size_t(setup.bytes));
  }

  // Interleaved frames, in pieces of at most kPieceFrames.
  bool Feed(const int16_t* pcm, int frames) {
    float** planes = vorbis_analysis_buffer(&encoder_.dsp_, frames);
    if (channels_ == 1) {
      for (int i = 0; i < frames; ++i) planes[0][i] = pcm[i] * (1.0f / 32768.0f);
    } else {
      float* left = planes[0];
      float* right = planes[1];
      for (int i = 0; i < frames; ++i) {
        left[i] = pcm[2 * i] * (1.0f / 32768.0f);
        right[i] = pcm[2 * i + 1] * (1.0f / 32768.0f);
      }
    }
    // An instance that starts mid-stream fades its first frames in: an abrupt start is a transient
    // that libvorbis answers with short blocks, which would move its long-block grid by an amount
    // that depends on the audio there (shorter fades still do at the highest qualities). Its
    // first packets are never kept.
    // The raised cosine turns by a fixed angle per frame: one cos and sin per call, then a
    // rotation.
    if (fed_ < fadeIn_) {
      const double step = M_PI / double(fadeIn_);
      const double turnCos = std::cos(step), turnSin = std::sin(step);
      double angleCos = std::cos(step * double(fed_)), angleSin = std::sin(step * double(fed_));
      for (int i = 0; fed_ + i < fadeIn_ && i < frames; ++i) {
        const auto gain = static_cast<float>(0.5 - 0.5 * angleCos);
        for (int c = 0; c < channels_; ++c) planes[c][i] *= gain;
        const double nextCos = angleCos * turnCos - angleSin * turnSin;
        angleSin = angleSin * turnCos + angleCos * turnSin;
        angleCos = nextCos;
      }
    }
    fed_ += frames;
    return vorbis_analysis_wrote(&encoder_.dsp_, frames) == 0 && Drain(from_ + fed_);
  }
  bool End() {
    if (ended_) return true;
    ended_ = true;
    return vorbis_analysis_wrote(&encoder_.dsp_, 0) == 0 && Drain(INT64_MAX);
  }

  // Forgets the packets (the encoder goes on).
  void ClearPackets() {
    out_.packets.Clear();
    out_.data.Clear();
  }

  int64_t from() const { return from_; }
  int64_t fed() const { return from_ + fed_; }  // the stream frame after the last one fed
  const PacketList& output() const { return out_; }
  const Array<Packet>& packets() const { return out_.packets; }
  const uint8_t* data(const Packet& p) const { return out_.Data(p); }
  const Bytes& ident() const { return ident_; }
  const Bytes& setup() const { return setup_; }

 private:
  // `call` tells the packets of one Feed or End from the next (see Packet::call).
  bool Drain(int64_t call) {
    Encoder& e = encoder_;
    while (vorbis_analysis_blockout(&e.dsp_, &e.block_) == 1) {
      // The warm-up is there to set up the block grid, which blockout alone decides; its packets
      // are never kept, so coding them (most of the work) is skipped up to where a join may look.
      // A block's packet ends at the granule blockout gives it.
      if (e.block_.granulepos < splitOnly_) continue;
      const float peak = Peak(e.block_);
      if (vorbis_analysis(&e.block_, nullptr) != 0 || vorbis_bitrate_addblock(&e.block_) != 0)
        return false;
      ogg_packet op;
      while (vorbis_bitrate_flushpacket(&e.dsp_, &op) == 1) {
        const long size = vorbis_packet_blocksize(&e.info_, &op);
        if (size <= 0 || out_.data.size() + size_t(op.bytes) > UINT32_MAX) return false;
        const Packet packet{from_ + op.granulepos,
                            static_cast<uint32_t>(out_.data.size()),
                            static_cast<uint32_t>(op.bytes),
                            static_cast<uint32_t>(size),
                            op.e_o_s != 0,
                            peak,
                            call};
        if (!out_.data.Append(op.packet, size_t(op.bytes)) || !out_.packets.Push(packet))
          return false;
      }
    }
    return true;
  }

  Encoder encoder_;
  int64_t from_ = 0;
  int64_t fed_ = 0;        // frames fed so far
  int64_t fadeIn_ = 0;     // frames faded in at the start
  int64_t splitOnly_ = 0;  // frames at the start whose blocks are split but not coded
  int channels_ = 1;
  bool ended_ = false;
  PacketList out_;
  Bytes ident_, setup_;
};

// One segment. A job reads its input as it arrives: the stream hands it the blocks up to `avail`
// and submits it; the worker encodes what it has and then either reaches `to` (kDone) or stops
// before a piece that is not all there yet (kPaused), keeping its instance as `seed` until the
// stream hands it more. While kQueued only the worker touches the job (but for `stop` and `fed`);
// otherwise only the stream does. A worker therefore never waits for input, and every task in the
// pool ends by itself.
struct Segmenter::Job {
  enum class State { kQueued, kPaused, kDone };
  Settings settings{};
  Array<const int16_t*> blocks;  // input from block firstBlock on, up to `avail`
  int64_t firstBlock = 0;
  int64_t from = 0, to = 0;          // stream frames encoded: [from, to)
  int64_t avail = 0;                 // input frames handed over: [from, avail)
  int64_t codeFrom = 0;              // a fresh instance codes the packets that end from here on
  bool last = false;                 // ends with the stream
  int64_t index = 0;                 // segment number: its join comes at Boundary(index + 1)
  pthread_mutex_t* mutex = nullptr;  // the stream's, guarding `state`, `headReady` and `events`
  pthread_cond_t* changed = nullptr;
  uint64_t* events = nullptr;  // counts what a waiting stream may want to look at again
  const std::atomic<bool>* cancel = nullptr;
  // The packets up to `headAt` (0: none wanted), all that the join before this segment looks
  // at: the worker copies them there once it has fed that far and then sets `headReady`, so the
  // earlier segment can be joined and freed while this one is still being encoded.
  int64_t headAt = 0;
  PacketList* head = nullptr;     // owned; written by the worker before headReady, then read-only
  bool headReady = false;         // guarded by Segmenter::mutex_
  Instance* seed = nullptr;       // owned: the instance to go on with, if any
  Instance* result = nullptr;     // owned; null when the encode failed, was dropped or stopped
  State state = State::kPaused;   // guarded by Segmenter::mutex_; kPaused until submitted
  std::atomic<bool> stop{false};  // the stream no longer wants this encode
  // The stream frame up to which the worker has fed its instance: it never reads input before it
  // again, so the stream may free those blocks (stored with release after the reads).
  std::atomic<int64_t> fed{0};

  // A take-over (see TakeOver): the earlier segment's instance going on over this segment, while
  // the segment's own job, next in the queue, is encoded too; joined once both are done.
  bool takeOver = false;

  bool done() const { return state == State::kDone; }
  ~Job() {
    Delete(seed);
    Delete(result);
    Delete(head);
  }
};

namespace {

using Job = Segmenter::Job;

void Signal(Job& job) {
  ++*job.events;
  pthread_cond_broadcast(job.changed);
}

// Encodes the job's frames on a fresh instance, or goes on with its seed; nullptr when libvorbis
// fails, memory is short, or `cancel` or the job's stop is raised. It feeds whole pieces only, cut
// where a job given all its input at once would cut them, and sets `paused` when the next one is
// not all handed over yet. With `stopAt`, stops after the piece that reaches that frame, where the
// head would be copied, so that a seed made so is fed the rest in the same pieces as one instance
// fed throughout.
Instance* Encode(Job& job, const std::atomic<bool>& cancel, bool* paused,
                 int64_t stopAt = INT64_MAX) {
  *paused = false;
  Owned<Instance> instance(std::exchange(job.seed, nullptr));
  if (!instance) {
    instance.reset(New<Instance>());
    if (!instance || !instance->Start(job.settings, job.from, job.codeFrom)) return nullptr;
  }
  bool headWanted = job.headAt > instance->fed() && job.headAt < job.to;
  const int64_t channels = job.settings.channels;
  for (int64_t at = instance->fed(); at < job.to;) {
    if (cancel.load(std::memory_order_relaxed) || job.stop.load(std::memory_order_relaxed))
      return nullptr;
    const int64_t offset = at % kBlockFrames;
    const int frames = static_cast<int>(
        std::min({job.to - at, kBlockFrames - offset, static_cast<int64_t>(kPieceFrames)}));
    if (at + frames > job.avail) {
      *paused = true;
      return instance.release();
    }
    const int16_t* pcm = job.blocks[size_t(at / kBlockFrames - job.firstBlock)] + offset * channels;
    if (!instance->Feed(pcm, frames)) return nullptr;
    at += frames;
    job.fed.store(at, std::memory_order_release);
    const bool head = headWanted && at >= job.headAt;
    if (head || at % kBlockFrames == 0) {
      // A block fed may be freed, a head may settle a join: the stream may be waiting for either.
      Owned<PacketList> copy;
      if (head) {
        headWanted = false;
        copy.reset(New<PacketList>());
        if (!copy || !copy->CopyFrom(instance->output())) return nullptr;
      }
      Lock lock(*job.mutex);
      if (head) {
        job.head = copy.release();
        job.headReady = true;
      }
      Signal(job);
    }
    if (at >= stopAt) return instance.release();
  }
  if (job.last && !instance->End()) return nullptr;
  return instance.release();
}

}  // namespace

namespace {

pthread_once_t g_layoutOnce = PTHREAD_ONCE_INIT;
bool g_layoutKnown = false;

void CheckLayout() {
  Encoder encoder;
  g_layoutKnown = encoder.SetupCodec(1, 44100, 0.4f) && PeakLayoutKnown(encoder.block_);
}

}  // namespace

bool Segmenter::Supports(const Settings& settings) {
  if ((settings.rate != 44100 && settings.rate != 48000) ||
      (settings.channels != 1 && settings.channels != 2))
    return false;
  // Joins need the peak tracking (see Peak); a libvorbis whose record differs is not segmented.
  pthread_once(&g_layoutOnce, &CheckLayout);
  return g_layoutKnown;
}

bool Segmenter::Enabled() {
  const char* text = std::getenv("SONNETRIX_VORBIS_SEGMENTS");
  return text == nullptr || std::strcmp(text, "0") != 0;
}

bool Segmenter::Forced() {
  const char* text = std::getenv("SONNETRIX_VORBIS_SEGMENTS");
  return text != nullptr && *text != '\0' && std::strcmp(text, "0") != 0;
}

unsigned Segmenter::SegmentsInFlight() {
  return std::clamp(PoolThreads(), 2u, 4u);
}

Segmenter::Segmenter(const Settings& settings, unsigned inFlight, bool solo)
    : settings_(settings),
      inFlight_(std::max(inFlight, 2u)),
      solo_(solo || PoolThreads() < 2),
      rejectAttempts_(std::clamp(EnvInt("SONNETRIX_VORBIS_REJECT_JOINS", 0), 0, kRetries + 2)),
      rejectAfter_(std::max(EnvInt("SONNETRIX_VORBIS_REJECT_JOINS_AFTER", 0), 0)),
      // Ten seconds on the instance grid; the join window (±0.25 s), the part of it searched
      // first (±0.05 s), and the warm-up before it.
      segment_(FloorTo(10 * settings.rate + kGrid / 2, kGrid)),
      window_(settings.rate / 4),
      reach_(settings.rate / 20),
      warmUp_(settings.rate),
      tail_(0),
      widen_(FloorTo(segment_ - reach_ - warmUp_, kGrid) -
             FloorTo(segment_ - window_ - warmUp_, kGrid)),
      // A segment and two seconds: the newest segment may run that far ahead of the oldest one's
      // pace, which keeps both workers busy (one second cost about 2 % in wall time; each second
      // more holds 0.17 MiB of stereo input).
      heldLimit_(segment_ + 2 * int64_t(settings.rate)),
      maxSpares_(size_t(heldLimit_ / kBlockFrames) + 2) {}

Segmenter* Segmenter::Create(const Settings& settings, const ogg_packet headers[3],
                             const SerialHash& headerPages, unsigned inFlight, bool solo) {
  Segmenter* segmenter = New<Segmenter>(settings, inFlight, solo);
  if (segmenter != nullptr) segmenter->hash_ = headerPages;
  if (segmenter != nullptr && !segmenter->Init(headers)) {
    Delete(segmenter);
    return nullptr;
  }
  return segmenter;
}

bool Segmenter::Init(const ogg_packet headers[3]) {
  for (int i = 0; i < 3; ++i) {
    if (!headers_[i].Append(headers[i].packet, size_t(headers[i].bytes))) return false;
  }
  // Block sizes, from a codec set up as every instance will be; its analysis state (the costly
  // part of an encoder's set-up) is not needed for that.
  vorbis_info info;
  vorbis_info_init(&info);
  const bool set =
      vorbis_encode_init_vbr(&info, settings_.channels, settings_.rate, settings_.quality) == 0;
  if (set) {
    longBlock_ = static_cast<uint32_t>(vorbis_info_blocksize(&info, 1));
    shortBlock_ = static_cast<uint32_t>(vorbis_info_blocksize(&info, 0));
  }
  vorbis_info_clear(&info);
  if (!set) return false;
  // Past the join window the earlier instance needs libvorbis's look-ahead (under two long blocks)
  // and one more packet, the join's right neighbour.
  tail_ = 3 * int64_t{longBlock_};
  // The first join must be decidable once two segments have arrived.
  return segment_ > window_ + tail_ && segment_ > 2 * (window_ + warmUp_ + kGrid);
}

Segmenter::~Segmenter() {
  CancelJobs();
  if (pool_ != nullptr) ReleasePool();  // the last stream's share joins the pool's threads
  for (size_t i = 0; i < blocks_.size(); ++i) FreeBlock(blocks_[i], settings_.channels);
  for (size_t i = 0; i < spares_.size(); ++i) FreeBlock(spares_[i], settings_.channels);
  Delete(fallback_);
  if (oggReady_) ogg_stream_clear(&ogg_);
  pthread_cond_destroy(&changed_);
  pthread_mutex_destroy(&mutex_);
}

// Stops every queued segment: drops those not started, waits for the running ones.
void Segmenter::CancelJobs() {
  cancel_ = true;
  if (pool_ != nullptr) pool_->Drop(this);
  {
    Lock lock(mutex_);
    for (size_t i = 0; i < queue_.size(); ++i) {
      while (queue_[i]->state == Job::State::kQueued) pthread_cond_wait(&changed_, &mutex_);
    }
  }
  for (size_t i = 0; i < queue_.size(); ++i) Delete(queue_[i]);
  queue_.Clear();
  Reap(true);
  cancel_ = false;
}

uint32_t Segmenter::BufferSize() const {
  // What the final call can hand out: the segments in flight and one encoded, the last one (under
  // two segments and a call), and pages left over from earlier calls (one more segment). Each
  // segment's audio is bounded by 16 bits per sample value, over twice what libvorbis spends at the
  // highest quality on full-scale noise; the Ogg framing adds a lacing value per 255 bytes and per
  // packet, and a page header per 4096 bytes.
  const uint64_t span = uint64_t(segment_ + 2 * window_ + warmUp_ + 2 * kGrid + tail_);
  const uint64_t frames = (inFlight_ + 4) * span + kPieceFrames;
  const uint64_t body = frames * uint64_t(settings_.channels) * 2;
  const uint64_t packets = frames / std::max<uint64_t>(shortBlock_ / 2, 1) + 2;
  const uint64_t lacing = body / 255 + packets + 1;
  const uint64_t pages = (body + lacing) / 4096 + packets / 255 + 8;
  uint64_t bound = body + lacing + pages * 27;
  for (const Bytes& header : headers_) bound += header.size() + header.size() / 255 + 2 * 27 + 2;
  return static_cast<uint32_t>(std::min<uint64_t>(bound, UINT32_MAX));
}

// Segment k's instance starts on the grid at least the warm-up before the part of its join window
// searched first, moved as the latest retry that k may follow moved its segment (see JoinFront).
int64_t Segmenter::Nominal(int64_t k) const {
  return FloorTo(Boundary(k) - reach_ - warmUp_, kGrid);
}

int64_t Segmenter::StartOf(int64_t k) const {
  return k == 0 ? 0 : AlignedStart(MovedStart(k));
}

int64_t Segmenter::MovedStart(int64_t k) const {
  int64_t offset = 0;
  for (size_t i = 0; i < moves_.size() && moves_[i].segment < k; ++i) offset = moves_[i].offset;
  return Nominal(k) + offset;
}

// Where the instance before boundary k first stops: past the narrow search and the look-ahead, on
// the grid, so that all its pieces are whole and going on from there feeds libvorbis exactly as
// one instance fed throughout (its packets depend on how the input is cut into calls).
int64_t Segmenter::Reach(int64_t k) const {
  return CeilTo(Boundary(k) + reach_ + tail_, kGrid);
}

// Where segment k's retries start, but for their phase: with the warm-up before the whole window,
// on the phase that k's start has (a start that has it already stays).
int64_t Segmenter::RetryStart(int64_t k) const {
  const int64_t start = MovedStart(k);
  return AlignedStart(start > Nominal(k) - widen_ ? start - widen_ : start);
}

// The serial number's hash takes the first call's worth of samples, however the calls cut them.
void Segmenter::Hash(const int16_t* pcm, uint32_t frames) {
  const int64_t take = std::min<int64_t>(frames, kPieceFrames - hashed_);
  if (take <= 0) return;
  hash_.Mix(pcm, size_t(take) * size_t(settings_.channels) * sizeof(int16_t));
  hashed_ += take;
}

bool Segmenter::Append(const int16_t* pcm, uint32_t frames) {
  const auto channels = static_cast<size_t>(settings_.channels);
  Hash(pcm, frames);
  while (frames > 0) {
    const int64_t block = received_ / kBlockFrames;
    const int64_t offset = received_ % kBlockFrames;
    if (blocks_.empty()) firstBlock_ = block;
    if (block - firstBlock_ == static_cast<int64_t>(blocks_.size())) {
      int16_t* fresh = nullptr;
      if (!spares_.empty()) {
        fresh = spares_.back();
        spares_.Truncate(spares_.size() - 1);
      } else {
        fresh = NewBlock(settings_.channels);
      }
      if (fresh == nullptr || !blocks_.Push(fresh)) {
        FreeBlock(fresh, settings_.channels);
        return false;
      }
    }
    const auto count = static_cast<uint32_t>(std::min<int64_t>(frames, kBlockFrames - offset));
    std::memcpy(blocks_.back() + offset * int64_t(channels), pcm,
                count * channels * sizeof(int16_t));
    pcm += count * channels;
    frames -= count;
    received_ += count;
  }
  // Pages may go out once the serial number is known.
  return hashed_ < kPieceFrames || StartOutput();
}

// Frees the blocks that no segment can need again: those the oldest queued segment's worker has
// fed (its join may feed that instance further, and a fallback goes on with it), and those before
// where a retry of the next segment may start (the whole window's warm-up before its own start,
// a grid step and the alignment earlier), whether that segment is queued or still to go, and
// before any later segment's start (a restart encodes it again from there).
void Segmenter::TrimBlocks() {
  int64_t keep = fallback_ != nullptr ? fallback_->fed()
                 : open_ == 0         ? 0
                                      : RetryStart(open_) - kRetryReach;
  if (!queue_.empty()) keep = std::min(keep, queue_[0]->fed.load(std::memory_order_acquire));
  if (queue_.size() >= 2) {
    // Its join may encode it again from its own start or from where a later move put it.
    const Job& next = *queue_[1];
    keep = std::min({keep, next.from - kGrid, RetryStart(next.index) - kRetryReach});
  }
  Reap(false);  // stopped jobs still read their input until their worker sees the stop
  for (size_t i = 0; i < retired_.size(); ++i) keep = std::min(keep, retired_[i]->from);
  const int64_t keepBlock = std::max<int64_t>(keep, 0) / kBlockFrames;
  size_t drop = 0;
  for (; drop < blocks_.size() && firstBlock_ + int64_t(drop) < keepBlock; ++drop) {
    if (spares_.size() >= maxSpares_ || !spares_.Push(blocks_[drop])) {
      FreeBlock(blocks_[drop], settings_.channels);
    }
  }
  blocks_.EraseFront(drop);
  firstBlock_ += int64_t(drop);
}

Job* Segmenter::NewJob(int64_t from, int64_t to, bool last) {
  Owned<Job> job(New<Job>());
  if (!job) return nullptr;
  job->settings = settings_;
  job->from = from;
  job->to = to;
  job->last = last;
  job->mutex = &mutex_;
  job->changed = &changed_;
  job->cancel = &cancel_;
  job->events = &events_;
  job->firstBlock = from / kBlockFrames;
  job->avail = from;
  job->fed.store(from, std::memory_order_relaxed);
  if (!HandOver(*job)) return nullptr;
  return job.release();
}

namespace {

void RunJob(void* argument, bool run) {
  Job& job = *static_cast<Job*>(argument);
  bool paused = false;
  Instance* instance = run ? Encode(job, *job.cancel, &paused) : nullptr;
  // Notify under the lock: once the stream sees the job idle it may destroy everything.
  Lock lock(*job.mutex);
  if (paused) {
    job.seed = instance;
    job.state = Job::State::kPaused;
  } else {
    job.result = instance;
    job.state = Job::State::kDone;
  }
  Signal(job);
}

}  // namespace

// The frame past which segment k's first packets settle its join with segment k - 1: the earlier
// segment's own reach (see Submit's `to`) and a long block more, so that they hold every centre
// the earlier segment can be joined at, with its neighbour. Segment 0's first packets are those
// around the probe point (see ProbeFirstGrid).
int64_t Segmenter::HeadAt(int64_t k) const {
  return (k > 0 ? Boundary(k) : ProbeAt()) + window_ + tail_ + longBlock_;
}

// Where a fresh instance for segment k starts coding: the first packet end that a join with its
// head (or the probe) looks at, past the boundary's narrow search, or with `whole` the whole
// window, with two packets before it either way.
int64_t Segmenter::CodeFrom(int64_t k, bool whole) const {
  return k > 0 ? Boundary(k) - (whole ? window_ : reach_) - 2 * int64_t{longBlock_} : 0;
}

// A job for segment k over [from, to), going on with `seed` (owned) when given, handed to the
// pool. A seed means the join before it is made already: it copies out no head.
Job* Segmenter::Launch(int64_t k, int64_t from, int64_t to, bool last, Instance* seed) {
  Owned<Instance> owned(seed);
  Job* job = NewJob(from, to, last);
  if (job == nullptr) return nullptr;
  job->index = k;
  job->headAt = seed != nullptr ? 0 : HeadAt(k);
  job->codeFrom = CodeFrom(k, false);
  if (seed != nullptr) job->fed.store(seed->fed(), std::memory_order_relaxed);
  job->seed = owned.release();
  Run(*job);
  return job;
}

// Hands the job the input that has arrived past what it has, up to its end.
bool Segmenter::HandOver(Job& job) {
  job.avail = std::max(job.avail, std::min(job.to, received_));
  const int64_t lastBlock = job.avail > job.from ? (job.avail - 1) / kBlockFrames : -1;
  for (int64_t b = job.firstBlock + int64_t(job.blocks.size()); b <= lastBlock; ++b) {
    const int64_t index = b - firstBlock_;
    if (index < 0 || index >= int64_t(blocks_.size()) || !job.blocks.Push(blocks_[size_t(index)]))
      return false;
  }
  return true;
}

// Gives an idle job to the pool, or encodes it on this thread when there is none.
void Segmenter::Run(Job& job) {
  {
    Lock lock(mutex_);
    job.state = Job::State::kQueued;
  }
  if (pool_ == nullptr) pool_ = AcquirePool();
  if (pool_ != nullptr) {
    pool_->Submit(Task{&RunJob, &job, this});
  } else {
    RunJob(&job, true);
  }
}

// Hands a paused job what has arrived since and runs it again, once there is enough to be worth a
// task: a block, or the rest of its input. False when memory is short.
bool Segmenter::Resume(Job& job) {
  if (job.stop) return true;
  {
    Lock lock(mutex_);
    if (job.state != Job::State::kPaused) return true;
  }
  const int64_t avail = std::min(job.to, received_);
  if (avail < job.to && avail - job.fed.load(std::memory_order_relaxed) < kBlockFrames) return true;
  if (!HandOver(job)) return false;
  Run(job);
  return true;
}

// Stops a job the stream no longer wants; it is deleted once its worker is done with it.
bool Segmenter::Retire(Job* job) {
  job->stop = true;
  return retired_.Push(job);
}

// Deletes the retired jobs no worker holds; with `wait`, waits for all of them.
void Segmenter::Reap(bool wait) {
  size_t kept = 0;
  for (size_t i = 0; i < retired_.size(); ++i) {
    if (WaitIdle(*retired_[i], wait)) {
      Delete(retired_[i]);
    } else {
      retired_[kept++] = retired_[i];
    }
  }
  retired_.Truncate(kept);
}

VB_ERR Segmenter::Submit(bool last) {
  const int64_t from = StartOf(open_);
  const int64_t to = last ? received_ : Reach(open_ + 1);
  if (!queue_.Reserve(queue_.size() + 1)) return error_ = VB_ERR_ENCODER;
  Job* job = Launch(open_, from, to, last, nullptr);
  if (job == nullptr) return error_ = VB_ERR_ENCODER;
  queue_.Push(job);  // reserved
  ++open_;
  TrimBlocks();
  return VB_ERR_SUCCESSFUL;
}

// Waits until the job is done; only a job with all its input handed over may be waited for.
bool Segmenter::WaitDone(Job& job, bool wait) {
  Lock lock(mutex_);
  while (job.state != Job::State::kDone) {
    if (!wait) return false;
    pthread_cond_wait(&changed_, &mutex_);
  }
  return true;
}

// Waits until no worker holds the job.
bool Segmenter::WaitIdle(Job& job, bool wait) {
  Lock lock(mutex_);
  while (job.state == Job::State::kQueued) {
    if (!wait) return false;
    pthread_cond_wait(&changed_, &mutex_);
  }
  return true;
}

// Waits until the packets the join before `job` looks at exist: its head, or the whole result
// when it has none. Null when the encode failed (or, without `wait`, is not that far yet). The
// head is used whenever the job has one, so the choice does not depend on timing.
const PacketList* Segmenter::WaitHead(Job& job, bool wait) {
  Lock lock(mutex_);
  while (job.state != Job::State::kDone && !job.headReady) {
    if (!wait) return nullptr;
    pthread_cond_wait(&changed_, &mutex_);
  }
  if (job.headReady) return job.head;
  return job.result != nullptr ? &job.result->output() : nullptr;
}

// Whether another segment may be queued: fewer than inFlight_ are, or one of them is encoded and
// waits only for its joins (segments run at slightly different speeds, so a later one may finish
// first); its worker then starts a new segment rather than idle until those joins.
bool Segmenter::HasRoom() {
  // A take-over and the segment it covers count as one.
  const size_t queued = queue_.size() - (queue_.size() >= 2 && queue_[0]->takeOver ? 1 : 0);
  if (queued < inFlight_) return true;
  if (queued > inFlight_) return false;
  Lock lock(mutex_);
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (queue_[i]->done()) return true;
  }
  return false;
}

VB_ERR Segmenter::Advance() {
  if (!segmented_ && received_ >= Boundary(2)) {
    segmented_ = true;
    if (!StartOutput()) return error_ = VB_ERR_ENCODER;
  }
  // A segment goes once a block of its input has arrived, while the stream has room for it; it
  // reads the rest as it comes. Which segment ends with the stream is known only at its end (see
  // Finish). Instances that start mid-stream fade in and so start their long-block grid alike;
  // the first instance starts with the stream's own onset. The probe before the first join (and,
  // if the grid moved again, that join's retry) tells how far apart the two grids are and moves
  // the second segment's start, and later segments start as the second one did: no segment after
  // the second goes before the first join, so the output does not depend on timing.
  while (!ended_ && fallback_ == nullptr && HasRoom() && (open_ < 2 || joins_ > 0) &&
         received_ >= std::min(Reach(open_ + 1), StartOf(open_) + kBlockFrames)) {
    if (const VB_ERR error = Submit(false)) return error;
  }
  return VB_ERR_SUCCESSFUL;
}

// A join of `a` to `b` in [lo, hi] that leaves the stream exactly as `a` alone would have coded it:
// a block centre both have, with the same block sizes before, at and after it, where `b` codes the
// next block with the peak level `a` has there (so every packet of b's from there on is a's own,
// the next one checked byte for byte). Each such join gives the same stream; the one closest to
// `boundary` (the earlier one on a tie) is taken.
bool Segmenter::FindJoin(const PacketList& a, const PacketList& b, int64_t boundary, int64_t lo,
                         int64_t hi, int64_t* join, bool* identicalJoin) const {
  const Array<Packet>& p = a.packets;
  const Array<Packet>& q = b.packets;
  bool found = false;
  int64_t bestDistance = 0;
  size_t j = 0;
  for (size_t i = 1; i + 1 < p.size(); ++i) {
    const int64_t centre = p[i].end;
    if (centre < lo) continue;
    if (centre > hi) break;
    while (j < q.size() && q[j].end < centre) ++j;
    if (j >= q.size()) break;
    // b's first packet decodes to nothing; its neighbour must be a real one too.
    if (q[j].end != centre || j < 2 || j + 1 >= q.size()) continue;
    if (p[i - 1].end != q[j - 1].end || p[i + 1].end != q[j + 1].end ||
        p[i - 1].blockSize != q[j - 1].blockSize || p[i].blockSize != q[j].blockSize ||
        p[i + 1].blockSize != q[j + 1].blockSize || p[i + 1].eos || !SamePeak(p[i + 1], q[j + 1]))
      continue;
    if (p[i + 1].bytes != q[j + 1].bytes ||
        std::memcmp(a.Data(p[i + 1]), b.Data(q[j + 1]), p[i + 1].bytes) != 0)
      continue;
    const int64_t distance = centre > boundary ? centre - boundary : boundary - centre;
    if (!found || distance < bestDistance) {
      bestDistance = distance;
      *join = centre;
      *identicalJoin =
          p[i].bytes == q[j].bytes && std::memcmp(a.Data(p[i]), b.Data(q[j]), p[i].bytes) == 0;
      found = true;
    }
  }
  return found;
}

// How far b's long-block grid lies behind a's in [lo, hi], modulo kGrid: the most common position
// of long-block centres modulo kGrid in each.
int64_t Segmenter::GridPhase(const PacketList& a, const PacketList& b, int64_t lo,
                             int64_t hi) const {
  return ((LongGrid(a, lo, hi, nullptr) - LongGrid(b, lo, hi, nullptr)) % kGrid + kGrid) % kGrid;
}

// The most common place of long-block centres on the kGrid grid in [lo, hi], and (with `votes`)
// how many centres sit there.
int64_t Segmenter::LongGrid(const PacketList& list, int64_t lo, int64_t hi, int* votes) const {
  int counts[kGrid / 128] = {};
  const Array<Packet>& packets = list.packets;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& packet = packets[i];
    if (packet.blockSize != longBlock_ || packet.end < lo || packet.end > hi) continue;
    ++counts[((packet.end % kGrid + kGrid) % kGrid) / 128];
  }
  int best = 0;
  for (int k = 1; k < kGrid / 128; ++k) best = counts[k] > counts[best] ? k : best;
  if (votes != nullptr) *votes = counts[best];
  return int64_t{best} * 128;
}

// The first instance starts with the stream's onset, which can move its long-block grid away from
// the one every later (faded-in) instance starts with; its first join would then need a retry,
// after both segments had been encoded whole. So the grids are compared early, on the first
// instance's packets around ProbeAt() and the second one's head, and a difference moves the second
// segment (and every later one) at once, when only its head has been encoded. The comparison
// always happens before the first join and looks only at packets, so the output does not depend
// on timing. The join itself still checks, and retries if the grid moved again later on.
Segmenter::Step Segmenter::ProbeFirstGrid(bool wait) {
  Job& a = *queue_[0];
  Job& b = *queue_[1];
  const PacketList* aHead = WaitHead(a, wait);
  const PacketList* bHead = aHead != nullptr ? WaitHead(b, wait) : nullptr;
  if (bHead == nullptr) {
    // Not that far yet, or an encode failed: the join reports the failure.
    if (!(WaitDone(a, false) && a.result == nullptr) &&
        !(WaitDone(b, false) && b.result == nullptr))
      return Step::kNotReady;
    probed_ = true;
    return Step::kDone;
  }
  probed_ = true;
  int aVotes = 0, bVotes = 0;
  const int64_t bAt = Boundary(b.index);  // b's warmed-up part of its window
  const int64_t phase = ((LongGrid(*aHead, ProbeAt() - window_, ProbeAt() + window_, &aVotes) -
                          LongGrid(*bHead, bAt - reach_, bAt + window_, &bVotes)) %
                             kGrid +
                         kGrid) %
                        kGrid;
  // A few long blocks on each side, or the grids are not known well enough to move anything.
  const bool move = phase != 0 && aVotes >= 3 && bVotes >= 3 && b.from == StartOf(b.index);
  Report("probe %lld %lld\n", phase, move);
  if (!move) return Step::kDone;
  // A move applies to the segments after the one it names: here b and all after it.
  if (!moves_.Push(Move{a.index, phase - kGrid}) || !Restart(1)) {
    error_ = VB_ERR_ENCODER;
    return Step::kError;
  }
  return Step::kDone;
}

// b's head (or all of it, if it ends first) encoded on this thread from `from`, stopped where b's
// own encode copies its head, and coded as b's own encode is or (`whole`) over the whole join
// window. Null, with error_ set, on failure.
Instance* Segmenter::Trial(const Job& b, int64_t from, bool whole) {
  Owned<Job> job(NewJob(from, b.to, b.last));
  if (!job) {
    error_ = VB_ERR_ENCODER;
    return nullptr;
  }
  job->codeFrom =
      whole ? std::min(from + kFadeInFrames, CodeFrom(b.index, true)) : CodeFrom(b.index, false);
  bool paused = false;
  Instance* instance = Encode(*job, cancel_, &paused, HeadAt(b.index));
  if (paused) Delete(std::exchange(instance, nullptr));  // its input is there: cannot happen
  if (instance == nullptr) error_ = VB_ERR_ENCODER;
  return instance;
}

// Queued segments from queue_[first] on whose start a new move changed encode again from their
// new start.
bool Segmenter::Restart(size_t first) {
  for (size_t i = first; i < queue_.size(); ++i) {
    Job& job = *queue_[i];
    const int64_t start = StartOf(job.index);
    if (job.from == start) continue;
    if (!retired_.Reserve(retired_.size() + 1)) return false;
    Job* fresh = Launch(job.index, start, job.to, job.last, nullptr);
    if (fresh == nullptr) return false;
    Retire(queue_[i]);  // reserved
    queue_[i] = fresh;
  }
  return true;
}

// Joins the oldest segment to the next one and emits its packets up to the join. With `wait`,
// waits for both to be encoded.
Segmenter::Step Segmenter::JoinFront(bool wait) {
  // All the input the join may read, the later segment's head included, must have arrived, and
  // it is decided on that alone.
  if (!ended_ && (queue_.size() < 2 || received_ < HeadAt(queue_[1]->index)))
    return Step::kNotReady;
  if (queue_.size() >= 2 && queue_[0]->takeOver) return JoinTakeOver(wait);
  if (!probed_ && queue_.size() >= 2 && queue_[0]->index == 0 && !queue_[0]->last) {
    const Step step = ProbeFirstGrid(wait);
    if (step != Step::kDone) return step;
  }
  Job& a = *queue_[0];
  if (!WaitDone(a, wait)) return Step::kNotReady;
  if (a.result == nullptr) {
    error_ = VB_ERR_ENCODER;
    return Step::kError;
  }
  if (!SameBytes(a.result->ident(), headers_[0]) || !SameBytes(a.result->setup(), headers_[2]))
    return Fallback(a) ? Step::kError : Step::kDone;
  int64_t join = INT64_MAX;
  if (!a.last) {
    if (queue_.size() < 2) return Step::kNotReady;
    Job& b = *queue_[1];
    const int64_t start = StartOf(b.index);
    Owned<Instance> trial;  // b's head encoded again here, when b's own encode does not serve
    int64_t trialFrom = start;
    const PacketList* bHead = nullptr;
    if (b.from == start) {
      bHead = WaitHead(b, wait);
      if (bHead == nullptr) {
        if (!WaitDone(b, false)) return Step::kNotReady;
        error_ = VB_ERR_ENCODER;  // b's encode failed
        return Step::kError;
      }
    } else {
      // b was started before a retry moved the segments after it: its own start, as if it had
      // started there.
      trial.reset(Trial(b, start, false));
      if (!trial) return Step::kError;
      bHead = &trial->output();
    }
    const int64_t boundary = Boundary(b.index);
    bool identical = false;
    int attempt = 0;
    const int reject = joins_ >= rejectAfter_ ? rejectAttempts_ : 0;
    // Most joins lie close to the boundary, so a first ends there and b starts its warm-up just
    // before; an exact join there settles it.
    bool found = reject <= 0 && FindJoin(a.result->output(), *bHead, boundary, boundary - reach_,
                                         boundary + reach_, &join, &identical);
    if (!found) {
      // Otherwise a goes on over the rest of the window, searched where b has coded its packets:
      // from the narrow search's start on.
      if (!FeedTo(*a.result, std::min(CeilTo(boundary + window_ + tail_, kGrid), received_))) {
        error_ = VB_ERR_ENCODER;
        return Step::kError;
      }
      found = reject <= 0 && FindJoin(a.result->output(), *bHead, boundary, boundary - reach_,
                                      boundary + window_, &join, &identical);
    }
    // No exact join: b's head encoded again, coded over the whole window and with the warm-up
    // before it if it had less, then with that start moved to a's long-block grid, a grid step
    // earlier. Only the head is encoded here; the one that joins goes on in the pool.
    while (!found && attempt < kRetries) {
      ++attempt;
      if (attempt == 1) {
        trialFrom = RetryStart(b.index);
      } else {
        const int64_t phase = GridPhase(a.result->output(), trial ? trial->output() : *bHead,
                                        boundary - window_, boundary + window_);
        trialFrom = AlignedStart(RetryStart(b.index) - kGrid + phase);
      }
      trial.reset(Trial(b, trialFrom, true));
      if (!trial) return Step::kError;
      if (!SameBytes(trial->ident(), headers_[0]) || !SameBytes(trial->setup(), headers_[2])) break;
      found =
          attempt >= reject && FindJoin(a.result->output(), trial->output(), boundary,
                                        boundary - window_, boundary + window_, &join, &identical);
    }
    if (!found) return TakeOver();
    if (trial) {
      // b goes on from its new head in the pool; its first encode is dropped.
      if (!retired_.Reserve(retired_.size() + 1)) {
        error_ = VB_ERR_ENCODER;
        return Step::kError;
      }
      Job* moved = Launch(b.index, trialFrom, b.to, b.last, trial.release());
      if (moved == nullptr) {
        error_ = VB_ERR_ENCODER;
        return Step::kError;
      }
      Retire(queue_[1]);  // reserved
      queue_[1] = moved;
    }
    if (trialFrom != start) {
      // Later segments start likewise: fresh instances agree with each other, so without this
      // every join after a retry would need one too. A retry also shows that this audio wants the
      // longer warm-up, so they keep it. Those already in flight start again.
      const int64_t phase = ((trialFrom - Nominal(b.index) + widen_) % kGrid + kGrid) % kGrid;
      if (!moves_.Push(Move{b.index, -widen_ + (phase == 0 ? 0 : phase - kGrid)}) || !Restart(2)) {
        error_ = VB_ERR_ENCODER;
        return Step::kError;
      }
    }
    Report("join %lld %lld %lld\n", join, identical, attempt);
    ++joins_;
  }
  if (!Emit(*a.result, lastJoin_, join)) {
    error_ = VB_ERR_ENCODER;
    return Step::kError;
  }
  lastJoin_ = join;
  Delete(&a);
  queue_.EraseFront(1);
  TrimBlocks();
  return Step::kDone;
}

// A solo stream (see Create) is encoded all by its first instance, on the stream's thread, as the
// fallback does. Every join leaves the stream as that instance codes it, so the bytes are the same
// as segments would give.
bool Segmenter::StartSolo() {
  Owned<Instance> instance(New<Instance>());
  if (!instance || !instance->Start(settings_, 0, 0)) return false;
  fallback_ = instance.release();
  return true;
}

// No join to the next segment yet: the oldest segment's instance goes on over that segment too, in
// the pool, while the segment's own encode goes on; JoinTakeOver joins the two where their states
// meet. Nothing is emitted twice and nothing is guessed: what the instance gave so far is final.
Segmenter::Step Segmenter::TakeOver() {
  Job& a = *queue_[0];
  const Job& b = *queue_[1];
  if (!Emit(*a.result, lastJoin_, INT64_MAX)) {
    error_ = VB_ERR_ENCODER;
    return Step::kError;
  }
  const Array<Packet>& emitted = a.result->packets();
  if (!emitted.empty()) lastJoin_ = emitted[emitted.size() - 1].end;
  a.result->ClearPackets();
  Instance* instance = std::exchange(a.result, nullptr);
  Job* going = Launch(b.index, instance->fed(), b.to, b.last, instance);
  if (going == nullptr) {
    error_ = VB_ERR_ENCODER;
    return Step::kError;
  }
  going->takeOver = true;
  ++joins_;  // settled: later segments may go
  Delete(&a);
  queue_[0] = going;
  TrimBlocks();
  return Step::kDone;
}

// Joins a take-over to the segment's own encode, both done: at the first centre past the boundary
// where their states meet (a late peak, a fade, a drop), usually a few seconds in. Where they never
// meet within the segment, the take-over goes on as the segment and the segment's own encode is
// dropped.
Segmenter::Step Segmenter::JoinTakeOver(bool wait) {
  Job& t = *queue_[0];
  Job& b = *queue_[1];
  if (!WaitDone(t, wait) || !WaitDone(b, wait)) return Step::kNotReady;
  if (t.result == nullptr || !retired_.Reserve(retired_.size() + 1)) {
    error_ = VB_ERR_ENCODER;
    return Step::kError;
  }
  const int64_t boundary = Boundary(b.index);
  int64_t join = INT64_MAX;
  bool identical = false;
  const int late = kRetries + 1;
  const int reject = joins_ - 1 >= rejectAfter_ ? rejectAttempts_ : 0;
  if (b.result != nullptr && late >= reject &&
      FindJoin(t.result->output(), b.result->output(), boundary, lastJoin_ + 1, INT64_MAX, &join,
               &identical)) {
    // The earliest meeting point: every later one gives the same stream, this one frees most.
    Report("join %lld %lld %lld\n", join, identical, late);
    if (!Emit(*t.result, lastJoin_, join)) {
      error_ = VB_ERR_ENCODER;
      return Step::kError;
    }
    lastJoin_ = join;
    Delete(&t);
    queue_.EraseFront(1);
  } else {
    Report("takeover %lld\n", boundary);
    t.takeOver = false;
    Retire(queue_[1]);  // reserved
    queue_[1] = queue_[0];
    queue_.EraseFront(1);
  }
  TrimBlocks();
  return Step::kDone;
}

// a's own instance goes on with the rest of the stream, so the packets a gave stay the same and
// the join before a still holds. Returns the error, if any.
VB_ERR Segmenter::Fallback(Job& a) {
  Report("fallback %lld\n", a.from);
  Owned<Instance> instance(std::exchange(a.result, nullptr));
  CancelJobs();  // deletes a
  if (!instance || !SameBytes(instance->ident(), headers_[0]) ||
      !SameBytes(instance->setup(), headers_[2]))
    return error_ = VB_ERR_ENCODER;
  fallback_ = instance.release();
  return FeedFallback(false);
}

// Feeds the fallback instance what has arrived, in whole pieces on the grid until the stream ends,
// so that its packets depend neither on when the fallback came nor on how the input was cut into
// calls; frees the input it has fed and emits its packets.
VB_ERR Segmenter::FeedFallback(bool end) {
  if (!FeedTo(*fallback_, end ? received_ : FloorTo(received_, kPieceFrames)))
    return error_ = VB_ERR_ENCODER;
  TrimBlocks();
  if (end && !fallback_->End()) return error_ = VB_ERR_ENCODER;
  // Packets wait for the serial number, known with the first call's worth of samples or the end.
  if (oggReady_ && !Emit(*fallback_, lastJoin_, INT64_MAX)) return error_ = VB_ERR_ENCODER;
  return VB_ERR_SUCCESSFUL;
}

// Feeds the instance the held input from where it stopped up to frame `to`, in the pieces a worker
// uses.
bool Segmenter::FeedTo(Instance& instance, int64_t to) {
  const int64_t channels = settings_.channels;
  for (int64_t at = instance.fed(); at < to;) {
    const int64_t offset = at % kBlockFrames;
    const int frames = static_cast<int>(
        std::min({to - at, kBlockFrames - offset, static_cast<int64_t>(kPieceFrames)}));
    const int64_t block = at / kBlockFrames - firstBlock_;
    if (block < 0 || block >= int64_t(blocks_.size())) return false;
    if (!instance.Feed(blocks_[size_t(block)] + offset * channels, frames)) return false;
    at += frames;
  }
  return true;
}

// The Ogg stream with its header pages; the serial number comes from the hash.
bool Segmenter::StartOutput() {
  if (oggReady_) return true;
  if (ogg_stream_init(&ogg_, static_cast<int>(hash_.Serial())) != 0) return false;
  oggReady_ = true;
  for (int i = 0; i < 3; ++i) {
    ogg_packet op{};
    op.packet = headers_[i].data();
    op.bytes = static_cast<long>(headers_[i].size());
    op.b_o_s = i == 0;
    op.packetno = i;
    if (ogg_stream_packetin(&ogg_, &op) != 0) return false;
  }
  packetNo_ = 3;
  // The headers get pages of their own.
  ogg_page page;
  while (ogg_stream_flush(&ogg_, &page) > 0) {
    if (!pending_.Append(page.header, size_t(page.header_len)) ||
        !pending_.Append(page.body, size_t(page.body_len)) || !pageEnds_.Push(pending_.size()))
      return false;
  }
  return true;
}

// Puts the instance's packets with granules in (after, upTo] into the Ogg stream, then forgets
// them if they were all it had, and moves finished pages to pending_.
bool Segmenter::Emit(Instance& instance, int64_t after, int64_t upTo) {
  const Array<Packet>& packets = instance.packets();
  int64_t emitted = after;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    if (p.end <= after) continue;
    if (p.end > upTo) break;
    ogg_packet op{};
    op.packet = const_cast<uint8_t*>(instance.data(p));
    op.bytes = static_cast<long>(p.bytes);
    op.e_o_s = p.eos;
    op.granulepos = p.end;
    op.packetno = packetNo_++;
    if (ogg_stream_packetin(&ogg_, &op) != 0) return false;
    // Pages go out as they fill, so that libogg does not hold a segment's packets a second time,
    // and where a plain stream looks for them: after each call's packets.
    const bool callEnds = i + 1 == packets.size() || packets[i + 1].call != p.call;
    if (callEnds && !PageOut()) return false;
    emitted = p.end;
  }
  if (&instance == fallback_) {
    instance.ClearPackets();
    lastJoin_ = emitted;
  }
  return true;
}

// Moves the Ogg stream's full pages to pending_.
bool Segmenter::PageOut() {
  ogg_page page;
  while (ogg_stream_pageout(&ogg_, &page) > 0) {
    if (!pending_.Append(page.header, size_t(page.header_len)) ||
        !pending_.Append(page.body, size_t(page.body_len)) || !pageEnds_.Push(pending_.size()))
      return false;
  }
  return true;
}

// Hands out the whole pending pages that fit; with `end`, the last page too, and all must fit.
VB_ERR Segmenter::Deliver(uint8_t* output, uint32_t size, uint32_t* written, bool end) {
  if (end && oggReady_) {
    ogg_page page;
    while (ogg_stream_flush(&ogg_, &page) > 0) {
      if (!pending_.Append(page.header, size_t(page.header_len)) ||
          !pending_.Append(page.body, size_t(page.body_len)) || !pageEnds_.Push(pending_.size()))
        return error_ = VB_ERR_ENCODER;
    }
  }
  size_t pages = 0;
  while (pages < pageEnds_.size() && pageEnds_[pages] <= size) ++pages;
  if (end && pages < pageEnds_.size()) return error_ = VB_ERR_BUFFER_TOO_SMALL;
  const size_t bytes = pages ? pageEnds_[pages - 1] : 0;
  if (bytes) std::memcpy(output, pending_.data(), bytes);
  *written = static_cast<uint32_t>(bytes);
  pending_.EraseFront(bytes);
  pageEnds_.EraseFront(pages);
  for (size_t i = 0; i < pageEnds_.size(); ++i) pageEnds_[i] -= bytes;
  return VB_ERR_SUCCESSFUL;
}

// Resumes paused jobs, makes the joins that can be made, submits the segments that can go, and
// frees the input no segment needs any more; never waits.
VB_ERR Segmenter::Progress() {
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (!Resume(*queue_[i])) return error_ = VB_ERR_ENCODER;
  }
  // The probe looks only at the first two segments' heads, so it need not wait for the stream to
  // prove long enough to be segmented: the second segment would go on at a grid it is to leave.
  if (!probed_ && queue_.size() >= 2 && received_ >= HeadAt(queue_[1]->index) &&
      ProbeFirstGrid(false) == Step::kError)
    return error_;
  while (segmented_ && !queue_.empty() && fallback_ == nullptr) {
    const Step step = JoinFront(false);
    if (step == Step::kError) return error_;
    if (step == Step::kNotReady) break;
  }
  if (fallback_ != nullptr) return VB_ERR_SUCCESSFUL;
  if (const VB_ERR error = Advance()) return error;
  TrimBlocks();
  return VB_ERR_SUCCESSFUL;
}

// Whether intake should wait: the stream holds its share of input, and one of its segments is in
// the pool, whose progress frees input or settles a join. A segment that waits for input is never
// waited for, and pool tasks never wait, so the stream cannot wait for ever.
bool Segmenter::MustWait() {
  if (int64_t(blocks_.size()) * kBlockFrames < heldLimit_) return false;
  Lock lock(mutex_);
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (queue_[i]->state == Job::State::kQueued) return true;
  }
  return false;
}

VB_ERR Segmenter::Write(const int16_t* pcm, uint32_t frames, uint8_t* output, uint32_t size,
                        uint32_t* written) {
  *written = 0;
  if (error_) return error_;
  if (fallback_ == nullptr) {
    for (;;) {
      uint64_t seen = 0;
      {
        Lock lock(mutex_);
        seen = events_;
      }
      if (const VB_ERR error = Progress()) return error;
      if (fallback_ != nullptr || !MustWait()) break;
      Lock lock(mutex_);
      while (events_ == seen) pthread_cond_wait(&changed_, &mutex_);
    }
  }
  if (solo_ && fallback_ == nullptr && !StartSolo()) return error_ = VB_ERR_ENCODER;
  if (fallback_ != nullptr) {
    if (!Append(pcm, frames)) return error_ = VB_ERR_ENCODER;
    if (const VB_ERR error = FeedFallback(false)) return error;
    return Deliver(output, size, written, false);
  }
  if (!Append(pcm, frames)) return error_ = VB_ERR_ENCODER;
  if (const VB_ERR error = Progress()) return error;
  return Deliver(output, size, written, false);
}

VB_ERR Segmenter::Finish(uint8_t* output, uint32_t size, uint32_t* written) {
  *written = 0;
  if (error_) return error_;
  ended_ = true;
  if (!StartOutput() || (solo_ && fallback_ == nullptr && !StartSolo()))
    return error_ = VB_ERR_ENCODER;
  if (fallback_ == nullptr && !segmented_) return FinishSingle(output, size, written);
  if (fallback_ == nullptr) {
    // The last segment is the first whose own input is not all there; later ones go, and it ends
    // with the stream, as if it had been submitted only now with what is left.
    int64_t last = 0;
    while (received_ >= Reach(last + 1)) ++last;
    if (!retired_.Reserve(retired_.size() + queue_.size())) return error_ = VB_ERR_ENCODER;
    while (!queue_.empty() && queue_.back()->index > last) {
      Retire(queue_.back());  // reserved
      queue_.Truncate(queue_.size() - 1);
    }
    open_ = std::min(open_, last + 1);
    // The earlier segments go on with the input that has arrived while the last one is waited for
    // to change its end; one that pauses meanwhile is handed the rest as soon as it does.
    for (;;) {
      uint64_t seen = 0;
      {
        Lock lock(mutex_);
        seen = events_;
      }
      for (size_t i = 0; i < queue_.size() && queue_[i]->index < last; ++i) {
        if (!Resume(*queue_[i])) return error_ = VB_ERR_ENCODER;
      }
      if (queue_.empty() || queue_.back()->index != last) break;
      Lock lock(mutex_);
      if (queue_.back()->state != Job::State::kQueued) break;
      while (events_ == seen) pthread_cond_wait(&changed_, &mutex_);
    }
    // A take-over and its segment's own encode both end with the stream.
    for (size_t i = 0; i < queue_.size(); ++i) {
      if (queue_[i]->index == last) EndWith(*queue_[i]);
    }
    for (;;) {
      if (const VB_ERR error = Progress()) return error;
      if (fallback_ != nullptr) break;
      if (open_ <= last && HasRoom() && (open_ < 2 || joins_ > 0)) {
        if (const VB_ERR error = Submit(open_ == last)) return error;
        continue;
      }
      if (queue_.empty()) break;
      // Every segment gets all its input before the join waits for it: one that paused after
      // Progress looked at it would otherwise never go on.
      for (size_t i = 0; i < queue_.size(); ++i) {
        WaitIdle(*queue_[i], true);
        if (!Resume(*queue_[i])) return error_ = VB_ERR_ENCODER;
      }
      if (JoinFront(true) == Step::kError) return error_;
    }
  }
  if (fallback_ != nullptr) {
    if (const VB_ERR error = FeedFallback(true)) return error;
  }
  return Deliver(output, size, written, true);
}

// Makes the job end with the stream: it stops at what has arrived and marks its last packet. A
// head it copied from past that end is dropped, as a job that ended there would not have copied
// one.
void Segmenter::EndWith(Job& job) {
  WaitIdle(job, true);
  if (job.done()) return;  // it reached its own end, or failed (the join reports that)
  job.to = received_;
  job.last = true;
  if (job.headAt >= job.to) {
    Lock lock(mutex_);
    job.headReady = false;
    Delete(std::exchange(job.head, nullptr));
  }
}

// The stream stayed shorter than two segments: one instance, exactly as a plain stream. The first
// segment's instance goes on, since it was fed as one fed throughout; a stream too short for it
// to have started is encoded now.
VB_ERR Segmenter::FinishSingle(uint8_t* output, uint32_t size, uint32_t* written) {
  Owned<Instance> instance;
  if (!queue_.empty()) {
    Job& first = *queue_[0];
    for (size_t i = 1; i < queue_.size(); ++i) {
      if (!Retire(queue_[i])) return error_ = VB_ERR_ENCODER;
    }
    queue_.Truncate(1);
    EndWith(first);
    if (!first.done() && !Resume(first)) return error_ = VB_ERR_ENCODER;
    WaitDone(first, true);
    instance.reset(std::exchange(first.result, nullptr));
    // It stopped where the first segment's input ends when that arrived before the stream ended.
    if (instance && (!FeedTo(*instance, received_) || !instance->End())) instance.reset();
    CancelJobs();
  } else {
    Owned<Job> all(NewJob(0, received_, true));
    if (!all) return error_ = VB_ERR_ENCODER;
    bool paused = false;
    instance.reset(Encode(*all, cancel_, &paused));
    if (paused) instance.reset();
  }
  if (!instance || !StartOutput() || !Emit(*instance, INT64_MIN, INT64_MAX))
    return error_ = VB_ERR_ENCODER;
  return Deliver(output, size, written, true);
}

}  // namespace vorbis_lib
