#pragma once

#include <string>

#include "settings/ConversionSettings.h"
#include "tags/TagFields.h"

namespace sonnetrix {

// Sets `fields` in a finished output file (an empty value removes that field; fields not named
// keep theirs): an ID3v2.4 tag in MP3 (TXXX frames for the ReplayGain names), Vorbis comments in
// Ogg, ASF attributes in WMA. `dropPlaceholders` also removes the Ogg adapter's four placeholder
// comments. The output is rewritten on a sibling copy that replaces it only once complete, so a
// failure leaves it as it was. Returns "" on success, else the reason.
std::string WriteOutputTags(const std::string& path, AudioFormat format, const TagFields& fields,
                            bool dropPlaceholders);

}  // namespace sonnetrix
