// Drives the real lame_enc.so (encoder-libs/lame_enc) through dlopen exactly as the MP3 adapter
// does, and walks the frame headers of what it returns.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lame_enc/lame_enc.h"
#include "support/FakeLibraries.h"

namespace sonnetrix::test {

// The library as built: beside this test executable, in build/bin. Loaded once, kept loaded.
struct LameEnc {
  BEINITSTREAM init = nullptr;
  BEENCODECHUNK encode = nullptr;
  BEDEINITSTREAM deinit = nullptr;
  BECLOSESTREAM close = nullptr;
  BEVERSION version = nullptr;
};

inline const LameEnc& Lib() {
  static const LoadedLibrary library(BuiltLibraryPath("lame_enc.so"));
  static const LameEnc lib{library.Function<BEINITSTREAM>("beInitStream"),
                           library.Function<BEENCODECHUNK>("beEncodeChunk"),
                           library.Function<BEDEINITSTREAM>("beDeinitStream"),
                           library.Function<BECLOSESTREAM>("beCloseStream"),
                           library.Function<BEVERSION>("beVersion")};
  return lib;
}

struct Flags {
  bool crc = false, copyright = false, original = false, priv = false;
};

inline BE_CONFIG Mp3Config(std::uint32_t rate, std::uint8_t mode, std::uint16_t kbps,
                           Flags flags = {}) {
  BE_CONFIG config;
  std::memset(&config, 0, sizeof config);
  config.dwConfig = BE_CONFIG_MP3;
  config.format.mp3.dwSampleRate = rate;
  config.format.mp3.byMode = mode;
  config.format.mp3.wBitrate = kbps;
  config.format.mp3.bCRC = flags.crc;
  config.format.mp3.bCopyright = flags.copyright;
  config.format.mp3.bOriginal = flags.original;
  config.format.mp3.bPrivate = flags.priv;
  return config;
}

inline unsigned Channels(std::uint8_t mode) {
  return mode == BE_MP3_MODE_MONO ? 1 : 2;
}

struct Encoded {
  BE_ERR error = BE_ERR_SUCCESSFUL;  // first failing call's result
  std::uint32_t samplesPerCall = 0;
  std::uint32_t bufferSize = 0;
  std::uint32_t largestCall = 0;  // most bytes any one call placed in the buffer
  std::vector<std::uint8_t> bytes;
};

// One whole stream cycle as the adapter runs it: `pcm` (interleaved) in chunks of the announced
// size, the last one shorter, then the flush and the close.
inline Encoded Encode(BE_CONFIG config, const std::vector<std::int16_t>& pcm) {
  const LameEnc& lib = Lib();
  Encoded result;
  std::uint32_t& bufferSize = result.bufferSize;
  HBE_STREAM stream = 0;
  if ((result.error = lib.init(&config, &result.samplesPerCall, &bufferSize, &stream)))
    return result;
  std::vector<std::uint8_t> output(bufferSize);
  std::uint32_t outputBytes = 0;
  for (std::size_t at = 0; at < pcm.size() && !result.error; at += result.samplesPerCall) {
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(result.samplesPerCall, pcm.size() - at));
    result.error = lib.encode(stream, count, pcm.data() + at, output.data(), &outputBytes);
    result.largestCall = std::max(result.largestCall, outputBytes);
    result.bytes.insert(result.bytes.end(), output.begin(),
                        output.begin() + std::min<std::size_t>(outputBytes, output.size()));
  }
  if (!result.error) {
    result.error = lib.deinit(stream, output.data(), &outputBytes);
    result.largestCall = std::max(result.largestCall, outputBytes);
    result.bytes.insert(result.bytes.end(), output.begin(),
                        output.begin() + std::min<std::size_t>(outputBytes, output.size()));
  }
  const BE_ERR closed = lib.close(stream);
  if (!result.error) result.error = closed;
  return result;
}

inline void Save(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Fields of one MPEG layer III frame header.
struct FrameHeader {
  int version;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int kbps;
  int sampleRate;
  bool protectedByCrc;  // protection bit 0
  bool privateBit, copyright, original;
  int mode;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono: the BE_MP3_MODE_* values
  std::size_t offset, length;  // where the frame stands in the file
};

inline std::optional<FrameHeader> ParseHeader(const std::uint8_t* p, std::size_t* length) {
  static constexpr int kMpeg1[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                     112, 128, 160, 192, 224, 256, 320};
  static constexpr int kMpeg2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr int kRates[3] = {44100, 48000, 32000};
  const int version = (p[1] >> 3) & 3, layer = (p[1] >> 1) & 3;
  const int bitrateIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3;
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0 || version == 1 || layer != 1 || bitrateIndex == 0 ||
      bitrateIndex == 15 || rateIndex == 3)
    return std::nullopt;
  FrameHeader h{};
  h.version = version;
  h.kbps = (version == 3 ? kMpeg1 : kMpeg2)[bitrateIndex];
  h.sampleRate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  h.protectedByCrc = (p[1] & 1) == 0;
  h.privateBit = p[2] & 1;
  h.mode = p[3] >> 6;
  h.copyright = (p[3] >> 3) & 1;
  h.original = (p[3] >> 2) & 1;
  *length = std::size_t(version == 3 ? 144 : 72) * h.kbps * 1000 / h.sampleRate + ((p[2] >> 1) & 1);
  return h;
}

// Every frame header, if `bytes` is nothing but back-to-back layer III frames from its first byte
// to its last (so no ID3 tag at either end); empty otherwise.
inline std::vector<FrameHeader> WalkFrames(const std::vector<std::uint8_t>& bytes) {
  std::vector<FrameHeader> frames;
  std::size_t at = 0, length = 0;
  while (at + 4 <= bytes.size()) {
    const auto header = ParseHeader(&bytes[at], &length);
    if (!header) return {};
    frames.push_back(*header);
    frames.back().offset = at;
    frames.back().length = length;
    at += length;
  }
  if (at != bytes.size()) return {};
  return frames;
}

}  // namespace sonnetrix::test
