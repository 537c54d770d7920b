#pragma once

#include <string>

#include "settings/ConversionSettings.h"
#include "tags/TagFields.h"

namespace sonnetrix {

// How a finished output receives its tags.
enum class TagWriteMode {
  // The file is rewritten through one descriptor, never replaced: for an output nobody sees yet
  // (still under its temporary name) or one written in place (it has other hard links).
  InPlace,
  // An output already in place: the file its name leads to (through a link the run follows, as
  // the output itself was placed) is rewritten on a hidden copy beside it, which replaces it only
  // once complete, so a failure or a kill leaves it as it was. A file with other hard links is
  // rewritten in place instead, so that it stays one file.
  Replace,
};

// Sets `fields` in a finished output file (an empty value removes that field; fields not named
// keep theirs): an ID3v2.4 tag in MP3 (TXXX frames for the ReplayGain names), Vorbis comments in
// Ogg, ASF attributes in WMA. `dropPlaceholders` also removes the Ogg adapter's four placeholder
// comments. Returns "" on success, else the reason.
std::string WriteOutputTags(const std::string& path, AudioFormat format, const TagFields& fields,
                            bool dropPlaceholders, TagWriteMode mode);

}  // namespace sonnetrix
