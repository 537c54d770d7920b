#include "wave/Waveinf.h"

#include <cstring>
#include <limits>

#include "platform/ByteOrder.h"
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

  // Offsets 0..35: RIFF preamble (not examined), then the "fmt " header and its 16 fixed bytes.
  std::uint8_t header[36];
  std::size_t got = file.Read(header);
  if (got < 16 || std::memcmp(header + 12, "fmt ", 4) != 0) return NotValid();
  if (got < sizeof header) return NotValid();  // the format fields would lie beyond the end

  const auto formatSize = static_cast<std::int32_t>(LoadLE32(header + 16));
  info.Channels = LoadLE16(header + 22);
  info.SampleRate = static_cast<std::int32_t>(LoadLE32(header + 24));
  info.BitsPerSample = LoadLE16(header + 34);

  if (formatSize > 16) {
    const std::uint64_t rest = static_cast<std::uint32_t>(formatSize) - 16u;
    if (file.Skip(rest) < rest) return NotValid();
  }

  // Chunk walk up to the "data" header; the end of the file before it rejects the file.
  if (!FindDataChunk(file, formatSize > 16 && (formatSize & 1) != 0, info.DataSize)) {
    return NotValid();
  }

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
