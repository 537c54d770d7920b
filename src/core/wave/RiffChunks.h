#pragma once

#include <cstdint>
#include <vector>

#include "platform/InputFile.h"

namespace sonnetrix {

// The format chunk that opens a WAV file, as both header readers (the list's and the worker's)
// take it.
struct FormatChunk {
  // The declared size, read signed as the original reader does: 2 GiB or more counts as no bytes
  // beyond the 16 fixed ones.
  std::int32_t size = 0;
  std::uint16_t formatTag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t bitsPerSample = 0;
  // The first bytes (at most 64) after the fixed ones: an extensible header's sub-format.
  std::vector<std::uint8_t> extension;
  // False when the file ends inside the declared size.
  bool complete = true;

  // PCM, or WAVE_FORMAT_EXTENSIBLE with the PCM sub-format.
  bool IsPcm() const;
  // An odd size, so a pad byte may follow the chunk.
  bool OddSize() const { return size > 16 && (size & 1) != 0; }
};

// Reads the RIFF preamble (not examined) and the format chunk from the start of `in`, leaving `in`
// after the chunk (or at the end of a file that ends inside it). False when the file is too short
// for the preamble and the 16 fixed bytes, or "fmt " does not stand at offset 12.
bool ReadFormatChunk(InputFile& in, FormatChunk& format);

// Walks the chunks that follow the format chunk, up to the header of the "data" chunk, and leaves
// `in` at the first sample. `oddBefore` tells that the chunk just read had an odd size, so a pad
// byte may follow it. Many writers leave that pad byte out: where no plausible chunk id (four
// printable ASCII characters) follows a zero pad byte but one stands in its place, the walk takes
// that one. False when the file ends before a "data" header.
bool FindDataChunk(InputFile& in, bool oddBefore, std::uint32_t& dataSize);

}  // namespace sonnetrix
