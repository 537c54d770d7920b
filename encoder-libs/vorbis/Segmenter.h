// Segment-parallel encoding of one long stream, byte for byte as one instance encodes it.
//
// The stream is cut into segments of about ten seconds, each encoded by its own libvorbis instance
// on the shared WorkerPool, and the packets are joined back into one logical stream. Every instance
// has the same settings, so the same identification and setup headers (checked; a stream whose
// instances differ is not segmented further). Each audio packet holds one block, and the decoder
// overlap-adds neighbouring blocks, so a join is sound only at a block centre that both instances
// share, in stream coordinates, with the same block sizes on both sides. It is exact when, past
// that centre, the later instance also carries the earlier one's state: libvorbis carries from
// block to block only the block sizes, its transient detector's recent history and a decaying
// peak level. The history is rebuilt by the warm-up (instances start a multiple of 960 frames into
// the stream, see AlignedStart), the peak level is compared; so every packet the later instance
// gives from there on is the earlier one's own, and the stream is the one instance's.
//
// At 44.1 and 48 kHz libvorbis puts long-block centres at 64 mod 128 and short-block centres at 0
// mod 128 from its first sample, and short-block runs move the long-block grid by multiples of
// 128; instances therefore start on the grid of 1024 frames of the stream. Those that start
// mid-stream fade in, so that no start transient moves their grid. Most joins lie within a few
// blocks of the nominal boundary, so the overlap that every join costs is kept small: the earlier
// instance first stops 0.05 s past the boundary, and the later one warms up for at least a second
// before 0.05 s ahead of it. The warm-up only sets up the block grid, which libvorbis decides
// before it codes a block: the later instance codes its blocks from shortly before that point on.
// An exact join there settles it; otherwise the earlier instance goes on to the end of the join
// window (±0.25 s) and the search widens to the window's later part. The first instance starts
// with the stream's onset, which may have moved its grid: the two first instances' grids are
// compared a couple of seconds in, and the second segment moves at once if they differ; after
// that, and after any retry, later segments start with the moved one's phase. Every exact join
// gives the same stream; the one closest to the boundary is taken. A join needs only the later
// segment's first packets, which its worker copies out as soon as it has them, so the earlier
// segment is joined and freed while the later one is still being encoded. Without an exact join,
// the later segment's first packets are encoded again on the stream's thread, over the whole
// window and with a longer warm-up, then with that start moved by the measured grid phase, and
// the instance that joins goes on in the pool; the move, and the longer warm-up, apply to every
// later segment, and those already in flight start again. If both fail (a drop or a fade leaves
// the earlier instance's peak level above the later one's for seconds), the earlier segment's
// instance takes the later segment over while the later one's own encode goes on, and once both
// are done they are joined where their states meet; only if they never do within the segment
// is the later one's encode dropped. A join is never guessed: a wrong one shifts all later audio.
//
// A segment goes to the pool once its first block of input has arrived and reads the rest as it
// comes: a worker encodes what its segment has been handed and gives the thread back when the next
// piece is not there yet, and the stream hands it more with later input. Input is held in blocks
// from the earliest frame still wanted: the oldest segment's worker frees what it has fed (nothing
// encodes that segment again; its join may feed it on, with the next segment's input), a later
// segment keeps all of its own, and a retry's longer warm-up before it, until its join is made (a
// retry or a restart encodes it again). Intake waits while the stream holds a segment and two
// seconds and one of its segments is in the pool: the newest segment then runs at the oldest one's
// pace, a little ahead, and about one segment is held rather than two.
//
// Granule positions are the instance's own plus its start; only the last instance sees the end of
// the stream, so only its last packet is trimmed and marked. The serial number is the plain
// stream's (Serial.h, over the first call's worth of samples however the calls cut them), and
// pages are cut where a plain stream fed in calls of the same grid cuts them, so the output is the
// plain stream's bytes. A stream that ends before two segments are complete is one instance: the
// first segment's, fed on to the end; so is a solo stream (see Create). One thread at a time uses
// a Segmenter, as vorbis.h allows for a stream.
#pragma once

#include <ogg/ogg.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "Memory.h"
#include "Serial.h"
#include "WorkerPool.h"
#include "vorbis.h"

namespace vorbis_lib {

struct Settings {
  int channels;
  long rate;
  float quality;
};

// An encoded packet of an instance, in stream coordinates.
struct Packet {
  int64_t end;      // granule position: the stream frame of the block's centre (trimmed at EOS)
  uint32_t offset;  // of its bytes in the instance's data
  uint32_t bytes;
  uint32_t blockSize;  // frames
  bool eos;
  // The instance's peak tracking as it coded this block (see Peak in Segmenter.cpp).
  float peak;
  // The stream frame up to which the instance had been fed when it gave the packet (INT64_MAX at
  // the end): a plain stream fed in calls on the same grid looks for full pages after each call,
  // and libogg cuts pages by what it holds when asked.
  int64_t call;
};

class Instance;
struct PacketList;

class Segmenter {
 public:
  // Whether segments of these settings give sound joins: verified at 44.1 and 48 kHz only.
  static bool Supports(const Settings& settings);
  // Whether segmenting is on: unless SONNETRIX_VORBIS_SEGMENTS is "0". Segments cost their
  // overlap in CPU (about a tenth more), so they pay only with idle cores: a stream opened while
  // others are open is encoded solo, unless the variable is set to other than "0" (Forced).
  static bool Enabled();
  static bool Forced();
  // Segments a stream may have queued (encoding or waiting to be joined), from the pool size; one
  // more while one of them is encoded and waits only for its joins.
  static unsigned SegmentsInFlight();

  // Null when memory is short. `headers` are the stream's identification, comment and setup
  // packets, copied.
  // `solo`: encoded on one instance on the stream's thread, as with a pool of one thread; the
  // bytes are the same either way.
  static Segmenter* Create(const Settings& settings, const ogg_packet headers[3],
                           const SerialHash& headerPages, unsigned inFlight, bool solo);
  // Cancels: drops segments not started, waits for those being encoded.
  ~Segmenter();
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  // The output buffer that bounds every call, the final one included.
  uint32_t BufferSize() const;

  // Takes `frames` interleaved sample frames and hands out finished pages, at most `size` bytes.
  // Blocks while the stream holds its share of input and its segments in the pool can go on.
  VB_ERR Write(const int16_t* pcm, uint32_t frames, uint8_t* output, uint32_t size,
               uint32_t* written);
  // Ends the stream: encodes what is left and hands out every remaining page.
  VB_ERR Finish(uint8_t* output, uint32_t size, uint32_t* written);

  struct Job;

  // Use Create.
  Segmenter(const Settings& settings, unsigned inFlight, bool solo);

 private:
  bool Init(const ogg_packet headers[3]);

  int64_t Boundary(int64_t k) const { return k * segment_; }
  int64_t Nominal(int64_t k) const;
  int64_t StartOf(int64_t k) const;
  int64_t MovedStart(int64_t k) const;
  int64_t RetryStart(int64_t k) const;
  int64_t Reach(int64_t k) const;
  void Hash(const int16_t* pcm, uint32_t frames);
  bool Append(const int16_t* pcm, uint32_t frames);
  void TrimBlocks();
  bool HasRoom();
  VB_ERR Advance();
  VB_ERR Progress();
  bool MustWait();
  bool HandOver(Job& job);
  void Run(Job& job);
  bool Resume(Job& job);
  void EndWith(Job& job);
  bool WaitIdle(Job& job, bool wait);
  VB_ERR Submit(bool last);
  Job* NewJob(int64_t from, int64_t to, bool last);
  int64_t HeadAt(int64_t k) const;
  int64_t CodeFrom(int64_t k, bool whole) const;
  Job* Launch(int64_t k, int64_t from, int64_t to, bool last, Instance* seed);
  bool Retire(Job* job);
  void Reap(bool wait);
  Instance* Trial(const Job& b, int64_t from, bool whole);
  bool Restart(size_t first);
  bool WaitDone(Job& job, bool wait);
  enum class Step { kDone, kNotReady, kError };
  Step JoinFront(bool wait);
  const PacketList* WaitHead(Job& job, bool wait);
  bool FindJoin(const PacketList& a, const PacketList& b, int64_t boundary, int64_t lo, int64_t hi,
                int64_t* join, bool* identical) const;
  int64_t GridPhase(const PacketList& a, const PacketList& b, int64_t lo, int64_t hi) const;
  int64_t LongGrid(const PacketList& list, int64_t lo, int64_t hi, int* votes) const;
  bool FeedTo(Instance& instance, int64_t to);
  // Where the first instance's grid is compared with a fresh one's: past the stream's onset.
  int64_t ProbeAt() const { return 2 * warmUp_; }
  Step ProbeFirstGrid(bool wait);
  bool StartSolo();
  Step TakeOver();
  Step JoinTakeOver(bool wait);
  VB_ERR Fallback(Job& from);
  VB_ERR FeedFallback(bool end);
  void CancelJobs();
  bool StartOutput();
  bool Emit(Instance& instance, int64_t after, int64_t upTo);
  bool PageOut();
  VB_ERR Deliver(uint8_t* output, uint32_t size, uint32_t* written, bool end);
  VB_ERR FinishSingle(uint8_t* output, uint32_t size, uint32_t* written);

  Settings settings_;
  unsigned inFlight_;
  bool solo_;  // one instance, the first, encodes it all (see Create)
  // Test hooks: treat this many attempts of every join as failed, from this join on.
  int rejectAttempts_;
  int rejectAfter_;
  int joins_ = 0;        // joins made
  bool probed_ = false;  // the first two instances' grids compared (see ProbeFirstGrid)
  // Starts moved by retries, in segment order: later segments follow (see StartOf).
  struct Move {
    int64_t segment;
    int64_t offset;  // from the nominal start, -widen_ - kGrid < offset <= 0
  };
  Array<Move> moves_;
  int64_t segment_, window_, reach_, warmUp_, tail_;  // frames
  int64_t widen_;      // how much earlier than its own start a retry's warm-up begins
  int64_t heldLimit_;  // input held, in frames, past which intake waits for the workers
  uint32_t longBlock_ = 0, shortBlock_ = 0;

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;  // guards Job::state, Job::headReady, events_
  pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
  uint64_t events_ = 0;  // jobs' progress and changes of state, counted for a waiting stream
  std::atomic<bool> cancel_{false};
  WorkerPool* pool_ = nullptr;  // a share of the pool, taken with the first segment

  Bytes headers_[3];    // identification, comment, setup packets
  SerialHash hash_;     // the header pages' hash, then the first call's worth of samples
  int64_t hashed_ = 0;  // frames in hash_

  // Input not yet encoded for good, in blocks of kBlockFrames; blocks never move and are only
  // written past what submitted segments read.
  Array<int16_t*> blocks_;
  int64_t firstBlock_ = 0;  // block index of blocks_[0]
  // Freed blocks kept for the next input, up to what intake may hold: a join frees about a
  // segment of blocks at once, and mapping them again costs a page fault per page, unmapping a
  // flush of every core's TLB. Kept blocks stay within the peak the held input reached anyway.
  Array<int16_t*> spares_;
  size_t maxSpares_ = 0;
  int64_t received_ = 0;    // sample frames received so far
  bool segmented_ = false;  // two segments' worth arrived: no single-instance encode
  bool ended_ = false;      // Finish called: received_ is the stream's length
  int64_t open_ = 0;        // index of the segment not yet submitted

  Array<Job*> queue_;             // submitted segments in order, not yet joined
  Array<Job*> retired_;           // stopped, waiting for their workers to let go
  int64_t lastJoin_ = INT64_MIN;  // packets up to this granule have been emitted
  Instance* fallback_ = nullptr;  // encodes the rest of the stream after a failed join

  ogg_stream_state ogg_;
  bool oggReady_ = false;
  int64_t packetNo_ = 0;
  Bytes pending_;           // whole pages not yet handed out
  Array<size_t> pageEnds_;  // end offsets of those pages in pending_
  VB_ERR error_ = VB_ERR_SUCCESSFUL;
};

}  // namespace vorbis_lib
