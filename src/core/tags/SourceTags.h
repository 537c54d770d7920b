#pragma once

#include <string>
#include <string_view>

#include "tags/TagFields.h"

namespace sonnetrix {

// The tags of a source file, read with TagLib from its path (whatever reads its audio): a WAV
// file's ID3v2 tag, then its RIFF INFO list, then its broadcast extension (description and
// origination date); an AIFF file's ID3v2 tag; a FLAC file's Vorbis comments. Per field the first
// of those that has it wins. Only kCopiedTagKeys are returned, never an empty value; a file that
// cannot be read has no tags. Safe to call from several threads at once.
TagFields ReadSourceTags(const std::string& path);

// Text of no declared encoding (RIFF INFO, bext): UTF-8 when it is valid UTF-8, else
// Windows-1252. Stops at the first NUL and drops trailing blanks.
std::string UndeclaredTextToUtf8(std::string_view bytes);

}  // namespace sonnetrix
