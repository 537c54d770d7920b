// Segment-parallel encoding of one long stream.
//
// The stream is cut into segments of about ten seconds, each encoded by its own lame instance on
// the shared WorkerPool, and the frames are handed back in order. libmp3lame makes that exact:
// with encoder delay 576 and no Info frame, frame m covers input samples from 1152*m - 576, and an
// instance fed from sample 1152*q on produces frames q, q+1, ... of a single-instance encode (after
// 1152*K + 224 samples it has encoded K frames). At 44.1 kHz the padding bits repeat every 49
// frames, so instances start on that grid and every frame keeps its single-instance size.
//
// Joins are made reservoir-safe: the instance of a segment whose first kept frame is j starts at
// q = j - 3, encodes those 3 lead frames, and lame_encode_flush_nogap then empties the bit
// reservoir (keeping the filterbank and psychoacoustic state); the lead frames are discarded and
// frame j, which must not borrow bits from them, is checked for main_data_begin == 0. A segment
// that fails a check is encoded again with more lead frames. Joins are moved off loud onsets,
// which would otherwise start with an empty reservoir.
//
// The output depends only on the audio and the settings, never on threads or timing. A stream
// that ends before two segments are complete is encoded on one instance, byte for byte as a plain
// stream. One thread at a time uses a Segmenter, as lame_enc.h allows for a stream.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "LameInstance.h"
#include "WorkerPool.h"
#include "lame_enc.h"

namespace lame_enc {

class Segmenter {
 public:
  // Whether segments of `settings` give the single-instance frames: MPEG-1 rates that lame does
  // not resample (44.1 and 48 kHz), plain stereo or mono.
  static bool Supports(const LameSettings& settings);
  // Segments a stream may have queued (encoding or waiting to be handed out), from the pool size.
  static unsigned SegmentsInFlight();
  // The output buffer that bounds every call, the final one included.
  static std::uint32_t BufferSize(const LameSettings& settings, unsigned inFlight);

  // `single` is the stream's own encoder, used when the stream stays shorter than two segments.
  Segmenter(const LameSettings& settings, LamePtr single, unsigned inFlight);
  // Cancels: drops segments not started, waits for those being encoded.
  ~Segmenter();
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  // Takes `frames` sample frames (interleaved) and hands out finished output, at most `size`
  // bytes. Blocks while the stream has as many segments in flight as allowed.
  BE_ERR Encode(const std::int16_t* pcm, std::uint32_t frames, std::uint8_t* output,
                std::uint32_t size, std::uint32_t* written);
  // Ends the stream: encodes what is left and hands out everything (at most `size` bytes).
  BE_ERR Finish(std::uint8_t* output, std::uint32_t size, std::uint32_t* written);

  struct Block;
  struct Job;
  struct Sync;

 private:
  struct Out {
    std::uint8_t* data;
    std::uint32_t size;
    std::uint32_t* written;
  };

  void Append(const std::int16_t* pcm, std::uint32_t frames);
  double GranuleEnergy(std::int64_t granule) const;
  double OnsetScore(std::int64_t join) const;
  std::optional<std::int64_t> NextStart();
  BE_ERR Advance(Out out);
  BE_ERR Submit(std::int64_t nextStart, bool last);
  BE_ERR WaitBelow(std::size_t count, Out out);
  BE_ERR Drain(Out out, bool wait);
  BE_ERR FinishSingle(Out out);

  LameSettings settings_;
  LamePtr single_;  // released once the stream is segmented
  unsigned inFlight_;
  int rejectAttempts_;  // test hook: treat this many attempts of every joined segment as failed
  std::shared_ptr<Sync> sync_;
  std::optional<PoolLease> lease_;  // taken with the first segment

  // Input not yet handed to a segment, in blocks of one padding grid (49 frames); blocks are
  // shared with the segments that read them and never move or change once written.
  std::deque<std::shared_ptr<Block>> blocks_;
  std::int64_t firstBlock_ = 0;  // grid index of blocks_.front()
  std::int64_t received_ = 0;    // sample frames received so far
  bool segmented_ = false;       // two segments' worth arrived: no single-instance encode

  std::int64_t start_ = 0;  // frame where the open segment's instance starts (on the grid)
  std::int64_t kept_ = 0;   // its first kept frame (start_ + lead, or 0 for the first segment)
  std::array<std::optional<double>, 7> scores_;  // onset scores of the next join's candidates

  std::deque<std::shared_ptr<Job>> queue_;  // submitted segments in order, not yet handed out
  std::size_t handedOut_ = 0;               // bytes of queue_.front() already handed out
  BE_ERR error_ = BE_ERR_SUCCESSFUL;
};

}  // namespace lame_enc
