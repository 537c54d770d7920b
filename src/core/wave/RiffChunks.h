#pragma once

#include <cstdint>

#include "platform/InputFile.h"

namespace sonnetrix {

// Walks the chunks that follow the format chunk, up to the header of the "data" chunk, and leaves
// `in` at the first sample. `oddBefore` tells that the chunk just read had an odd size, so a pad
// byte may follow it. Many writers leave that pad byte out: where no plausible chunk id (four
// printable ASCII characters) follows a zero pad byte but one stands in its place, the walk takes
// that one. False when the file ends before a "data" header.
bool FindDataChunk(InputFile& in, bool oddBefore, std::uint32_t& dataSize);

}  // namespace sonnetrix
