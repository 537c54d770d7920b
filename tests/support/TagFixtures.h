#pragma once

// Sources that carry tags the way recorders, rippers and editors write them, and the fields a
// converter should carry from each. RIFF INFO and bext are built byte by byte; ID3v2 and Vorbis
// comments are written with TagLib, AIFF and FLAC made with sox and flac.

#include <string>
#include <vector>

#include "support/WavFixture.h"
#include "tags/TagFields.h"

namespace sonnetrix::test {

struct TaggedSource {
  std::string name;  // for test output and the file name
  // The fields the source's tags stand for.
  TagFields expected;
  // The worker of this branch reads 8/16-bit PCM WAV only; AIFF and FLAC need the second input
  // path for their audio (their tags are read without it).
  bool needsSecondInput = false;  // AIFF or FLAC: only the second input path reads it
};

// Every kind of tagged source: INFO in UTF-8, INFO in Windows-1252, an `id3 ` chunk (beside an
// INFO list it overrides), `bext` only, an AIFF with ID3, a FLAC with comments, and no tags.
std::vector<TaggedSource> TaggedSources();

// Writes `source` as `path` (extension included): one second of a 44.1 kHz stereo 16-bit 1 kHz
// tone. False (with `error`) when a tool it needs fails.
bool WriteTaggedSource(const TaggedSource& source, const std::string& path, std::string& error);

// A RIFF INFO list of (id, raw bytes) entries.
std::vector<std::uint8_t> InfoList(const std::vector<std::pair<std::string, std::string>>& entries);
// A bext chunk body with `description` and `date` ("yyyy-mm-dd").
std::vector<std::uint8_t> BextBody(const std::string& description, const std::string& date);

// A WAV tone with `chunks` (id, body) between "fmt " and "data".
void WriteToneWavWithChunks(
    const std::string& path,
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& chunks,
    std::uint32_t sampleRate = 44100, double seconds = 1.0, double amplitude = 0.5);

// An ID3v2.3 tag built byte by byte from (frame id, frame body) pairs, and frame bodies: Latin-1
// text, a comment (language "eng", no description) and a picture of `bytes` bytes.
std::vector<std::uint8_t> Id3v23Tag(const std::vector<std::pair<std::string, std::string>>& frames);
std::string Id3Text(const std::string& latin1);
std::string Id3Comment(const std::string& latin1);
std::string Id3Picture(std::size_t bytes);

// A FLAC file's metadata without audio: "fLaC", STREAMINFO, then `blocks` (type, body), the last
// one flagged last. And a Vorbis comment block's body of "KEY=value" entries (bytes as given).
std::vector<std::uint8_t> FlacMetadata(const std::vector<std::pair<int, std::string>>& blocks);
std::string VorbisCommentBlock(const std::vector<std::string>& comments);
// Where a FLAC file's first frame begins: after its last metadata block.
std::size_t FlacFramesStart(const std::string& bytes);

// Sets `fields` (Vorbis-comment names) with TagLib: an ID3v2 chunk in WAV, an ID3 chunk in AIFF,
// Vorbis comments in FLAC, chosen by the extension.
bool TagWithTagLib(const std::string& path, const TagFields& fields);

// The fields of an output read back by FFmpeg (a reader that is not ours), by canonical name:
// ID3v2, ASF and Vorbis-comment keys all mapped to TITLE, ARTIST, ALBUM, TRACKNUMBER, DATE, GENRE,
// COMMENT; other keys upper-cased (REPLAYGAIN_*).
TagFields OutputTagsByFfmpeg(const std::map<std::string, std::string>& ffmpegTags);

}  // namespace sonnetrix::test
