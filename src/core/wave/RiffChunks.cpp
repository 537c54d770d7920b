#include "wave/RiffChunks.h"

#include <algorithm>
#include <cstring>

#include "platform/ByteOrder.h"

namespace sonnetrix {

namespace {

bool PlausibleId(const std::uint8_t* id) {
  for (int i = 0; i < 4; ++i) {
    if (id[i] < 0x20 || id[i] > 0x7E) return false;
  }
  return true;
}

// Reads the next 8-byte chunk header into `header`.
bool NextHeader(InputFile& in, bool oddBefore, std::uint8_t (&header)[8]) {
  if (!oddBefore) return in.Read(header) == sizeof header;
  std::uint8_t bytes[9];
  const std::size_t got = in.Read(bytes);
  // A pad byte is zero; a non-zero byte there is the first letter of the next id.
  const bool padded = got == 9 && bytes[0] == 0 && PlausibleId(bytes + 1);
  if (!padded && got >= 8 && PlausibleId(bytes)) {
    std::memcpy(header, bytes, 8);  // no pad byte: the header started where it would stand
    return got == 8 || in.SeekRelative(-1);
  }
  if (got < 9) return false;
  std::memcpy(header, bytes + 1, 8);
  return true;
}

}  // namespace

bool FormatChunk::IsPcm() const {
  if (formatTag == 1) return true;
  // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID at extension offset 8 starts with the format code
  // and continues with the fixed tail 00000000-0010-8000-00AA00389B71.
  static constexpr std::uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  return formatTag == 0xFFFE && extension.size() >= 24 && LoadLE32(extension.data() + 8) == 1 &&
         std::memcmp(extension.data() + 12, kGuidTail, sizeof kGuidTail) == 0;
}

bool ReadFormatChunk(InputFile& in, FormatChunk& format) {
  // Offsets 0..35: RIFF preamble, then the "fmt " header and its 16 fixed bytes.
  std::uint8_t fixed[36];
  if (in.Read(fixed) < sizeof fixed || std::memcmp(fixed + 12, "fmt ", 4) != 0) return false;
  format.size = static_cast<std::int32_t>(LoadLE32(fixed + 16));
  format.formatTag = LoadLE16(fixed + 20);
  format.channels = LoadLE16(fixed + 22);
  format.sampleRate = LoadLE32(fixed + 24);
  format.bitsPerSample = LoadLE16(fixed + 34);
  format.extension.clear();
  format.complete = true;
  if (format.size > 16) {
    const std::uint64_t rest = static_cast<std::uint32_t>(format.size) - 16u;
    format.extension.resize(static_cast<std::size_t>(std::min<std::uint64_t>(rest, 64)));
    const std::size_t kept = in.Read(format.extension);
    format.extension.resize(kept);
    format.complete = kept == rest || in.Skip(rest - kept) == rest - kept;
  }
  return true;
}

bool FindDataChunk(InputFile& in, bool oddBefore, std::uint32_t& dataSize) {
  for (;;) {
    std::uint8_t header[8];
    if (!NextHeader(in, oddBefore, header)) return false;
    const std::uint32_t size = LoadLE32(header + 4);
    if (std::memcmp(header, "data", 4) == 0) {
      dataSize = size;  // unsigned: files of 2 GiB and more are common
      return true;
    }
    if (in.Skip(size) < size) return false;
    oddBefore = (size & 1u) != 0;
  }
}

}  // namespace sonnetrix
