#pragma once

#include <string>
#include <string_view>

#include "tags/TagFields.h"

namespace sonnetrix {

// The tags of a source file, whatever reads its audio: a WAV file's ID3v2 chunk, then its RIFF
// INFO list, then its broadcast extension (description and origination date); an AIFF file's
// ID3v2 chunk; a FLAC file's Vorbis comments, then an ID3v2 tag in front of them. Per field the
// first of those that has it wins. Only kCopiedTagKeys are returned, never an empty value; a file
// that cannot be read has no tags. What is read is bounded whatever the file declares: chunks and
// frames not needed are skipped unread, and a value is cut at 1 MiB (`warning`, when given, then
// says so). Safe to call from several threads at once.
TagFields ReadSourceTags(const std::string& path, std::string* warning = nullptr);

// Text that should be UTF-8: kept when it is, else taken as Windows-1252 (so that no byte is
// lost).
std::string TextToUtf8(std::string_view bytes);

// Text of no declared encoding (RIFF INFO, bext): UTF-8 when it is valid UTF-8, else
// Windows-1252. Stops at the first NUL and drops trailing blanks.
std::string UndeclaredTextToUtf8(std::string_view bytes);

}  // namespace sonnetrix
