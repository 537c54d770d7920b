#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace sonnetrix {

// Tag fields by their Vorbis-comment names, values in UTF-8. The writers map each name to the
// output format's own frame or attribute; an empty value removes the field.
using TagFields = std::map<std::string, std::string>;

// The fields carried from a source to its output, and the only ones a user may set.
inline constexpr std::array<std::string_view, 7> kCopiedTagKeys = {
    "TITLE", "ARTIST", "ALBUM", "TRACKNUMBER", "DATE", "GENRE", "COMMENT"};

inline constexpr std::string_view kTrackGainKey = "REPLAYGAIN_TRACK_GAIN";
inline constexpr std::string_view kTrackPeakKey = "REPLAYGAIN_TRACK_PEAK";
inline constexpr std::string_view kAlbumGainKey = "REPLAYGAIN_ALBUM_GAIN";
inline constexpr std::string_view kAlbumPeakKey = "REPLAYGAIN_ALBUM_PEAK";

// The canonical name for a user's key (any case; "TRACK" and "YEAR" are accepted for TRACKNUMBER
// and DATE), or "" when the key is not one of kCopiedTagKeys.
std::string CanonicalTagKey(std::string_view key);

}  // namespace sonnetrix
