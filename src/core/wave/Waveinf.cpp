#include "wave/Waveinf.h"

#include <limits>

#include "platform/InputFile.h"
#include "platform/Messages.h"
#include "wave/RiffChunks.h"

namespace sonnetrix {

namespace {

bool NotValid() {
  Messages().MessageBox("This is not a valid Wave file.", "ERROR");
  return false;
}

bool NotPcm() {
  Messages().ShowMessage("Not PCM formats!");
  return false;
}

// A frame (one sample of every channel) must fit the 16-bit block alignment of the format.
constexpr std::uint32_t kMaxFrameBytes = 0xFFFF;

}  // namespace

bool ReadWaveInfo(const std::string& path, WaveInfo& info) {
  InputFile file;
  if (!file.Open(path)) {
    Messages().ShowMessage("Cannot open the file!\n" + path);  // which one, when several fail
    return false;
  }

  FormatChunk format;
  if (!ReadFormatChunk(file, format) || !format.complete) return NotValid();
  info.Channels = format.channels;
  info.SampleRate = static_cast<std::int32_t>(format.sampleRate);
  info.BitsPerSample = format.bitsPerSample;

  // Chunk walk up to the "data" header; the end of the file before it rejects the file.
  if (!FindDataChunk(file, format.OddSize(), info.DataSize)) return NotValid();

  // FileSize is the size with a canonical 44-byte header; it saturates rather than wraps.
  info.FileSize = info.DataSize > std::numeric_limits<std::uint32_t>::max() - 44
                      ? std::numeric_limits<std::uint32_t>::max()
                      : info.DataSize + 44;

  if (info.BitsPerSample != 8 && info.BitsPerSample != 16) return NotPcm();
  // No channels, or a frame wider than the format can describe: nothing a converter could read.
  const auto frameBytes = static_cast<std::uint32_t>(info.Channels) *
                          static_cast<std::uint32_t>(info.BitsPerSample / 8);
  if (frameBytes == 0 || frameBytes > kMaxFrameBytes) return NotPcm();

  // 32-bit arithmetic as the header stores it; unsigned so that it wraps instead of overflowing.
  std::uint32_t bytesPerSecond = static_cast<std::uint32_t>(info.SampleRate) *
                                 static_cast<std::uint32_t>(info.Channels) *
                                 static_cast<std::uint32_t>(info.BitsPerSample) / 8;
  if (bytesPerSecond == 0) return NotPcm();
  info.Duration = info.DataSize / bytesPerSecond;
  return true;
}

}  // namespace sonnetrix
