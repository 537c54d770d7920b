#include "wave/RiffChunks.h"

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
