// The check a segment's output passes before its frames are handed out (see Segmenter.h). Free of
// lame and of the segmenter's state, so that a test can hold it to frames it made by hand: real
// encodes always pass it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lame_enc {

struct FrameWalk {
  std::int64_t frames = -1;     // -1: not a bare sequence of whole MPEG-1 layer III frames
  int firstMainDataBegin = -1;  // of the first frame; -1 when there is none
};

inline FrameWalk WalkFrames(const std::vector<std::uint8_t>& bytes) {
  static constexpr int kKbps[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                    112, 128, 160, 192, 224, 256, 320};
  static constexpr int kRates[3] = {44100, 48000, 32000};
  FrameWalk walk;
  std::int64_t frames = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 6) return walk;
    const std::uint8_t* p = &bytes[at];
    const int bitrateIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3;
    if (p[0] != 0xFF || (p[1] & 0xFE) != 0xFA || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3)
      return walk;
    if (frames == 0) {
      const std::uint8_t* side = p + ((p[1] & 1) ? 4 : 6);  // a CRC word follows the header
      walk.firstMainDataBegin = (side[0] << 1) | (side[1] >> 7);
    }
    at += std::size_t(144000) * kKbps[bitrateIndex] / kRates[rateIndex] + ((p[2] >> 1) & 1);
    ++frames;
  }
  if (at == bytes.size()) walk.frames = frames;
  return walk;
}

// Whether `output` is exactly `expected` whole frames and, for a segment that joins the one before
// (`joined`), its first frame borrows no bits from the discarded lead frames: main_data_begin 0.
inline bool SegmentOutputValid(const std::vector<std::uint8_t>& output, std::int64_t expected,
                               bool joined) {
  const FrameWalk walk = WalkFrames(output);
  if (walk.frames != expected) return false;
  if (joined && expected > 0 && walk.firstMainDataBegin != 0) return false;
  return true;
}

}  // namespace lame_enc
