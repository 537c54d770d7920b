/*
 * Makes audio files whose tags are known in advance, so that the tags of a conversion's output can
 * be compared with them. TaggedSources() lists the kinds with the fields expected of each, and
 * WriteTaggedSource() picks the recipe by the entry's name, so the two must be changed together.
 * INFO and bext bodies are assembled as bytes and placed in a WAV by RiffBuilder, while TagLib
 * adds ID3 and Vorbis comments to a file that already exists. The ID3v2.3 and FLAC block builders
 * return bare bytes for hand-made headers. OutputTagsByFfmpeg() serves the other end, bringing the
 * keys read from an output to the names the expected fields use.
 */
#include "support/TagFixtures.h"

#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "support/ChildProcess.h"

namespace sonnetrix::test {

namespace {

// Key and value are both declared UTF-8: TagLib takes a std::string as Latin-1 by default and
// would read the two bytes of "Ä" as two characters.
TagLib::PropertyMap Properties(const TagFields& fields) {
  TagLib::PropertyMap map;
  for (const auto& [key, value] : fields) {
    map.insert(TagLib::String(key, TagLib::String::UTF8),
               TagLib::StringList(TagLib::String(value, TagLib::String::UTF8)));
  }
  return map;
}

// The size test comes first because the subtraction is unsigned and would wrap around for an `s`
// shorter than `tail`.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Returns the body of a "LIST" chunk without that chunk's own header, which the caller adds. Text
// goes in as the bytes given, so the caller decides the encoding.
std::vector<std::uint8_t> InfoList(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  RiffBuilder list;
  list.Raw("INFO");
  for (const auto& [id, text] : entries) {
    std::vector<std::uint8_t> body(text.begin(), text.end());
    // The terminating zero counts in the entry's size: "Jazz" is stored with size 5, and Chunk()
    // then adds a pad byte to keep the next entry on an even offset.
    body.push_back(0);
    list.Chunk(id, body);
  }
  return list.Bytes();
}

// Each id must be four characters long, since it is copied without a check and readers expect a
// frame header of exactly ten bytes.
std::vector<std::uint8_t> Id3v23Tag(
    const std::vector<std::pair<std::string, std::string>>& frames) {
  std::string body;
  for (const auto& [id, data] : frames) {
    body += id;
    const auto size = static_cast<std::uint32_t>(data.size());
    // Version 2.3 stores a frame's size as a plain big-endian number, unlike the tag's size below:
    // 200 bytes give 00 00 00 C8.
    for (int shift : {24, 16, 8, 0}) body += static_cast<char>((size >> shift) & 0xFF);
    body += std::string(2, '\0');  // flags
    body += data;
  }
  std::string tag = "ID3";
  // The explicit length keeps the two zero bytes, at which a plain C string would end. They are
  // the revision and the flags.
  tag += std::string("\x03\x00\x00", 3);
  const auto size = static_cast<std::uint32_t>(body.size());
  // The tag size carries seven bits a byte, so that no byte has its top bit set, and leaves out
  // the ten-byte header. A body of 300 bytes gives 00 00 02 2C, which is 2 * 128 + 44.
  for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((size >> shift) & 0x7F);
  tag += body;
  return {tag.begin(), tag.end()};
}

// The leading zero byte is the frame's encoding mark and stands for Latin-1.
std::string Id3Text(const std::string& latin1) {
  return std::string(1, '\0') + latin1;
}

std::string Id3Comment(const std::string& latin1) {
  // Five bytes: the Latin-1 mark, the language, and the zero that ends an empty description. The
  // length is given because the literal begins with a zero.
  return std::string("\0eng\0", 5) + latin1;
}

// The frame body is 13 bytes longer than `bytes`. The filler is no decodable PNG, so this suits
// tests of size and placement.
std::string Id3Picture(std::size_t bytes) {
  // Latin-1, "image/png", front cover, no description, then the "image".
  return std::string("\0image/png\0\x03\0", 13) + std::string(bytes, '\x89');
}

// Hops from block header to block header without looking at the bodies. With STREAMINFO alone the
// result is 4 + 4 + 34 = 42. On a truncated file the result can lie beyond the end of `bytes`, so
// compare it with the size before using it as an index.
std::size_t FlacFramesStart(const std::string& bytes) {
  std::size_t at = 4;  // "fLaC"
  while (at + 4 <= bytes.size()) {
    // Read as unsigned, since a plain char of 0x80 or more may be negative and would spoil the
    // size when widened.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const bool last = (byte(0) & 0x80) != 0;
    at += 4 + (std::size_t{byte(1)} << 16 | std::size_t{byte(2)} << 8 | byte(3));
    if (last) break;
  }
  return at;
}

// A body must stay below 16 MiB, because its size field has 24 bits.
std::vector<std::uint8_t> FlacMetadata(const std::vector<std::pair<int, std::string>>& blocks) {
  std::string bytes = "fLaC";
  std::vector<std::pair<int, std::string>> all = {{0, std::string(34, '\0')}};
  all.insert(all.end(), blocks.begin(), blocks.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [type, body] = all[i];
    // The top bit marks the last block: a single block of type 4 after STREAMINFO gets 0x84, and
    // with no `blocks` STREAMINFO itself gets 0x80.
    bytes += static_cast<char>(type | (i + 1 == all.size() ? 0x80 : 0));
    const auto size = static_cast<std::uint32_t>(body.size());
    for (int shift : {16, 8, 0}) bytes += static_cast<char>((size >> shift) & 0xFF);
    bytes += body;
  }
  return {bytes.begin(), bytes.end()};
}

// Lengths are little-endian here, though the FLAC block header around this body is big-endian. One
// comment "TITLE=A" gives 4 + 7 + 4 + 4 + 7 = 26 bytes.
std::string VorbisCommentBlock(const std::vector<std::string>& comments) {
  std::string body;
  const auto put32 = [&body](std::size_t n) {
    for (int shift : {0, 8, 16, 24}) body += static_cast<char>((n >> shift) & 0xFF);
  };
  const std::string vendor = "fixture";
  put32(vendor.size());
  body += vendor;
  put32(comments.size());
  for (const std::string& comment : comments) {
    put32(comment.size());
    body += comment;
  }
  return body;
}

std::vector<std::uint8_t> BextBody(const std::string& description, const std::string& date) {
  // The fixed part of the chunk, zero-filled so that unset fields read as empty. The caller keeps
  // `description` within 256 bytes and `date` within 10, or they run into the fields that follow.
  std::vector<std::uint8_t> body(602, 0);
  std::copy(description.begin(), description.end(), body.begin());
  std::copy(date.begin(), date.end(), body.begin() + 320);
  const std::string time = "12:34:56";
  std::copy(time.begin(), time.end(), body.begin() + 330);
  return body;
}

void WriteToneWavWithChunks(
    const std::string& path,
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& chunks,
    std::uint32_t sampleRate, double seconds, double amplitude) {
  RiffBuilder wav;
  wav.Preamble().Fmt(1, 2, sampleRate, 16);
  for (const auto& [id, body] : chunks) wav.Chunk(id, body);
  // Cuts off a fraction where WriteToneWav rounds: half a second at 11025 Hz is 5512 frames here
  // and 5513 there.
  const auto frames = static_cast<std::size_t>(seconds * sampleRate);
  wav.Data(LittleEndianBytes(Tone16(1000, sampleRate, 2, frames, amplitude)));
  wav.Save(path);
}

// The file must already exist with its audio. The extension is matched in lower case, and any
// other than these two is handled as FLAC.
bool TagWithTagLib(const std::string& path, const TagFields& fields) {
  if (EndsWith(path, ".wav")) {
    TagLib::RIFF::WAV::File file(path.c_str());
    file.ID3v2Tag()->setProperties(Properties(fields));
    // StripNone leaves an INFO list in place beside the new ID3v2 tag; the "id3-chunk" source
    // needs its genre from there.
    return file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone);
  }
  if (EndsWith(path, ".aiff")) {
    TagLib::RIFF::AIFF::File file(path.c_str());
    file.tag()->setProperties(Properties(fields));
    return file.save();
  }
  TagLib::FLAC::File file(path.c_str());
  // `true` creates the comment block when the file has none.
  file.xiphComment(true)->setProperties(Properties(fields));
  return file.save();
}

// Expected values are UTF-8 whatever encoding the source itself uses.
std::vector<TaggedSource> TaggedSources() {
  return {
      {"info-utf8",
       {{"TITLE", "Grüße aus Köln"},
        {"ARTIST", "Ärzte"},
        {"ALBUM", "Über"},
        {"COMMENT", "naïve café"},
        {"DATE", "2021-05-06"},
        {"GENRE", "Jazz"},
        {"TRACKNUMBER", "7"}}},
      {"info-cp1252",
       {{"TITLE", "Café €"},
        {"ARTIST", "Naïve"},
        {"ALBUM", "Smörgåsbord"},
        {"COMMENT", "“quoted” – dash"},
        {"DATE", "1999"},
        {"GENRE", "Rock"},
        {"TRACKNUMBER", "3"}}},
      {"id3-chunk",
       {{"TITLE", "Title from ID3"},
        {"ARTIST", "ID3 Artist"},
        {"ALBUM", "ID3 Album"},
        {"COMMENT", "id3 comment"},
        {"DATE", "2020"},
        {"GENRE", "Blues"},  // only in the INFO list beside it
        {"TRACKNUMBER", "5/12"}}},
      {"bext-only", {{"COMMENT", "Recorded in the small hall"}, {"DATE", "2019-11-23"}}},
      {"aiff-id3",
       {{"TITLE", "AIFF Title"}, {"ARTIST", "AIFF Artist"}, {"ALBUM", "AIFF Album"}},
       true},
      {"flac-comments",
       {{"TITLE", "FLAC Title"},
        {"ARTIST", "FLAC Artist"},
        {"ALBUM", "FLAC Album"},
        {"TRACKNUMBER", "2"},
        {"GENRE", "Folk"}},
       true},
      {"untagged", {}},
  };
}

// `error` must be empty on entry, because the result is read from it at the end.
bool WriteTaggedSource(const TaggedSource& source, const std::string& path, std::string& error) {
  const std::string& n = source.name;
  if (n == "info-utf8") {
    WriteToneWavWithChunks(path, {{"LIST", InfoList({{"INAM", "Grüße aus Köln"},
                                                     {"IART", "Ärzte"},
                                                     {"IPRD", "Über"},
                                                     {"ICMT", "naïve café"},
                                                     {"ICRD", "2021-05-06"},
                                                     {"IGNR", "Jazz"},
                                                     {"ITRK", "7"}})}});
  } else if (n == "info-cp1252") {
    // Windows-1252 bytes. 0x80, 0x93, 0x94 and 0x96 are the euro sign, quotes and dash there but
    // control characters in Latin-1, so a reader that confuses the two shows up.
    WriteToneWavWithChunks(path, {{"LIST", InfoList({{"INAM", "Caf\xE9 \x80"},
                                                     {"IART", "Na\xEFve"},
                                                     {"IPRD", "Sm\xF6rg\xE5sbord"},
                                                     {"ICMT", "\x93quoted\x94 \x96 dash"},
                                                     {"ICRD", "1999"},
                                                     {"IGNR", "Rock"},
                                                     {"IPRT", "3"}})}});
  } else if (n == "id3-chunk") {
    // The titles in INFO and ID3 differ, so the one that comes out tells which tag was preferred.
    WriteToneWavWithChunks(path,
                           {{"LIST", InfoList({{"INAM", "Title from INFO"}, {"IGNR", "Blues"}})}});
    TagFields id3 = source.expected;
    id3.erase("GENRE");
    if (!TagWithTagLib(path, id3)) error = "TagLib could not tag " + path;
  } else if (n == "bext-only") {
    WriteToneWavWithChunks(path, {{"bext", BextBody("Recorded in the small hall", "2019-11-23")}});
  } else if (n == "aiff-id3" || n == "flac-comments") {
    const std::string wav = path + ".src.wav";
    WriteToneWav(wav, 44100, 2, 16, 1.0);
    const ShellResult made =
        n == "aiff-id3" ? Shell("sox " + Quote(wav) + " " + Quote(path))
                        : Shell("flac --silent --force -o " + Quote(path) + " " + Quote(wav));
    // Removed before the status is looked at, so a failed tool leaves no intermediate file either.
    std::filesystem::remove(wav);
    if (made.status != 0) {
      error = made.output;
      return false;
    }
    if (!TagWithTagLib(path, source.expected)) error = "TagLib could not tag " + path;
  } else {
    // Reached by "untagged" and equally by a name with no branch above, which then yields a file
    // without tags.
    WriteToneWav(path, 44100, 2, 16, 1.0);
  }
  return error.empty();
}

TagFields OutputTagsByFfmpeg(const std::map<std::string, std::string>& ffmpegTags) {
  TagFields fields;
  for (const auto& [key, value] : ffmpegTags) {
    std::string upper(key);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "TRACK") upper = "TRACKNUMBER";
    if (upper == "WM/YEAR") upper = "DATE";  // FFmpeg keeps this ASF attribute under its own name
    // When two keys end up under one name the later in the map's byte order stays: "date" replaces
    // "WM/Year".
    fields[upper] = value;
  }
  return fields;
}

}  // namespace sonnetrix::test
