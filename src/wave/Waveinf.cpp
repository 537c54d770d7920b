#include "wave/Waveinf.h"

#include <cstring>
#include <limits>

#include "platform/ByteOrder.h"
#include "platform/InputFile.h"
#include "platform/Messages.h"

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

// Bytes a chunk of `size` occupies after its header: RIFF pads odd-sized bodies with one byte.
std::uint64_t PaddedSize(std::uint32_t size) {
  return std::uint64_t{size} + (size & 1u);
}

}  // namespace

bool ReadWaveInfo(const std::string& path, WaveInfo& info) {
  InputFile file;
  if (!file.Open(path)) {
    Messages().ShowMessage("Cannot open the file!");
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
    std::uint64_t rest = PaddedSize(static_cast<std::uint32_t>(formatSize)) - 16;
    if (file.Skip(rest) < rest) return NotValid();
  }

  // Chunk walk up to the "data" header; the end of the file before it rejects the file.
  for (;;) {
    std::uint8_t chunk[8];
    if (file.Read(chunk) < sizeof chunk) return NotValid();
    std::uint32_t size = LoadLE32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      info.DataSize = size;
      break;
    }
    std::uint64_t skip = PaddedSize(size);
    if (file.Skip(skip) < skip) return NotValid();
  }

  // FileSize is the size with a canonical 44-byte header; it saturates rather than wraps.
  info.FileSize = info.DataSize > std::numeric_limits<std::uint32_t>::max() - 44
                      ? std::numeric_limits<std::uint32_t>::max()
                      : info.DataSize + 44;

  if (info.BitsPerSample != 8 && info.BitsPerSample != 16) return NotPcm();

  // 32-bit arithmetic as the header stores it; unsigned so that it wraps instead of overflowing.
  std::uint32_t bytesPerSecond = static_cast<std::uint32_t>(info.SampleRate) *
                                 static_cast<std::uint32_t>(info.Channels) *
                                 static_cast<std::uint32_t>(info.BitsPerSample) / 8;
  if (bytesPerSecond == 0) return NotPcm();
  info.Duration = info.DataSize / bytesPerSecond;
  return true;
}

}  // namespace sonnetrix
