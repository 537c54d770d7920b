// Waveinf, the WAV header reader's module (the original design's name).
#pragma once

#include <cstdint>
#include <string>

namespace sonnetrix {

// What the header reader reports about one WAV file. Only meaningful after ReadWaveInfo returned
// true.
struct WaveInfo {
  std::int32_t Channels = 0;
  std::int32_t SampleRate = 0;
  std::int32_t BitsPerSample = 0;
  std::uint32_t DataSize = 0;  // size field of the "data" chunk
  std::uint32_t FileSize = 0;  // DataSize + 44, the size with a canonical header
  std::uint32_t Duration = 0;  // whole seconds, remainder dropped
};

// Reads the RIFF preamble, the format chunk and the chunk headers up to "data" (never the samples)
// and decides whether the file may be queued. A rejected file has already been reported through
// Messages() with one message; the result is then false and `info` must not be used.
bool ReadWaveInfo(const std::string& path, WaveInfo& info);

}  // namespace sonnetrix
