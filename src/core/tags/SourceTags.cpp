#include "tags/SourceTags.h"

#include <fcntl.h>
#include <unistd.h>

#include <taglib/id3v2synchdata.h>
#include <taglib/id3v2tag.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

namespace sonnetrix {

namespace {

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;  // cut off
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Windows-1252 code points for bytes 0x80..0x9F; the five unassigned ones keep their C1 value.
constexpr std::array<std::uint16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// What a crafted file may cost: a value is cut at kMaxText, and no more than kMaxTag bytes of
// one tag are held at once (an ID3v2 tag that must be decoded whole, a FLAC comment block).
constexpr std::size_t kMaxText = std::size_t{1} << 20;
constexpr std::size_t kMaxTag = std::size_t{16} << 20;

// Reads a file at offsets, through a small window for the many small reads of a chunk walk.
class Reader {
 public:
  explicit Reader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Reader() {
    if (fd_ >= 0) close(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  bool IsOpen() const { return fd_ >= 0; }

  // `size` bytes at `at`; false when the file ends first.
  bool Read(std::uint64_t at, void* into, std::size_t size) {
    if (size <= kWindow) {
      if (at < windowAt_ || at + size > windowAt_ + window_.size()) {
        window_.resize(kWindow);
        window_.resize(ReadAt(at, window_.data(), kWindow));
        windowAt_ = at;
      }
      if (at + size > windowAt_ + window_.size()) return false;
      std::memcpy(into, window_.data() + (at - windowAt_), size);
      return true;
    }
    return ReadAt(at, static_cast<char*>(into), size) == size;
  }
  // Up to `size` bytes at `at` (fewer where the file ends).
  std::string Bytes(std::uint64_t at, std::size_t size) {
    std::string bytes(size, '\0');
    bytes.resize(ReadAt(at, bytes.data(), size));
    return bytes;
  }

 private:
  static constexpr std::size_t kWindow = 64 * 1024;

  std::size_t ReadAt(std::uint64_t at, char* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pread(fd_, into + done, size - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  int fd_;
  std::vector<char> window_;
  std::uint64_t windowAt_ = 0;
};

std::uint32_t LE32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
}
std::uint64_t LE64(const char* p) {
  return LE32(p) | (std::uint64_t{LE32(p + 4)} << 32);
}
std::uint32_t BE32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}
std::uint32_t BE24(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (b[0] << 16) | (b[1] << 8) | b[2];
}
std::uint32_t SyncSafe(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return ((b[0] & 0x7Fu) << 21) | ((b[1] & 0x7Fu) << 14) | ((b[2] & 0x7Fu) << 7) | (b[3] & 0x7Fu);
}

// What reading a source's tags found worth saying (once per source).
struct Notes {
  bool cut = false;  // a value longer than kMaxText was cut, or an over-long one left out
};

// `bytes`, at most kMaxText of them, never splitting a UTF-8 character.
std::string_view Capped(std::string_view bytes, Notes& notes) {
  if (bytes.size() <= kMaxText) return bytes;
  notes.cut = true;
  std::string_view cut = bytes.substr(0, kMaxText);
  for (std::size_t drop = 0; drop < 4 && drop < cut.size(); ++drop) {
    const std::string_view shorter = cut.substr(0, cut.size() - drop);
    if (ValidUtf8(shorter)) return shorter;
  }
  return cut;
}

void Merge(TagFields& into, const std::string& key, std::string value) {
  if (!value.empty()) into.try_emplace(key, std::move(value));
}

// Fills the fields that `into` lacks from an ID3v2 tag's properties.
void Merge(TagFields& into, const TagLib::PropertyMap& properties, Notes& notes) {
  for (std::string_view key : kCopiedTagKeys) {
    const auto found = properties.find(TagLib::String(std::string(key)));
    if (found == properties.end() || found->second.isEmpty()) continue;
    Merge(into, std::string(key), std::string(Capped(found->second.front().to8Bit(true), notes)));
  }
}

// A file that is only bytes in memory, for TagLib's ID3v2 parser.
class MemoryFile : public TagLib::File {
 public:
  explicit MemoryFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

// The ID3v2 frames whose text becomes a copied field (2.3/2.4 ids, then 2.2's).
bool CopiedFrame(std::string_view id) {
  static constexpr std::string_view kIds[] = {
      "TIT2", "TPE1", "TALB", "TRCK", "TDRC", "TYER", "TDAT", "TIME", "TCON", "COMM",
      "TT2",  "TP1",  "TAL",  "TRK",  "TYE",  "TDA",  "TIM",  "TCO",  "COM"};
  return std::find(std::begin(kIds), std::end(kIds), id) != std::end(kIds);
}

// An ID3v2 tag at `at` (no further than `end`): only the frames of copied fields are read, each
// up to kMaxText, and handed to TagLib as a tag of their own; pictures and the rest are skipped
// unread. A tag unsynchronised as a whole (before 2.4) is decoded whole, up to kMaxTag.
void MergeId3(Reader& in, std::uint64_t at, std::uint64_t end, TagFields& into, Notes& notes) {
  char header[10];
  if (end < at + 10 || !in.Read(at, header, 10) || std::memcmp(header, "ID3", 3) != 0) return;
  const int major = static_cast<unsigned char>(header[3]);
  if (major < 2 || major > 4) return;
  const unsigned flags = static_cast<unsigned char>(header[5]);
  const std::uint64_t tagEnd = std::min<std::uint64_t>(end, at + 10 + SyncSafe(header + 6));

  std::string whole;  // the tag's frames, when they must be decoded first
  const bool unsynchronised = (flags & 0x80) && major < 4;
  if (unsynchronised) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(tagEnd - at - 10, kMaxTag));
    if (tagEnd - at - 10 > kMaxTag) notes.cut = true;
    const TagLib::ByteVector raw(in.Bytes(at + 10, size).data(), static_cast<unsigned>(size));
    const TagLib::ByteVector decoded = TagLib::ID3v2::SynchData::decode(raw);
    whole.assign(decoded.data(), decoded.size());
  }
  const std::uint64_t framesEnd = unsynchronised ? whole.size() : tagEnd - at - 10;
  // Frame bytes, relative to the first byte after the tag's header.
  const auto read = [&](std::uint64_t offset, std::size_t size, char* into) {
    if (offset + size > framesEnd) return false;
    if (unsynchronised) {
      std::memcpy(into, whole.data() + offset, size);
      return true;
    }
    return in.Read(at + 10 + offset, into, size);
  };

  std::uint64_t offset = 0;
  if (flags & 0x40) {  // an extended header, not needed
    char size[4];
    if (major < 3 || !read(0, 4, size)) return;
    offset = major == 3 ? 4 + std::uint64_t{BE32(size)} : SyncSafe(size);
  }
  const std::size_t headerSize = major == 2 ? 6 : 10;
  const std::size_t idSize = major == 2 ? 3 : 4;
  std::string kept;
  // A field takes the first frame that has it: one of each text frame is enough, and a few
  // comments (those with a description are not the comment). Repeats are skipped unread.
  std::map<std::string, int, std::less<>> seen;
  for (int frames = 0; frames < 100000 && offset + headerSize <= framesEnd; ++frames) {
    char frame[10];
    if (!read(offset, headerSize, frame)) break;
    if (frame[0] == '\0') break;  // padding
    const std::string_view id(frame, idSize);
    const std::uint64_t size = major == 2   ? BE24(frame + 3)
                               : major == 3 ? BE32(frame + 4)
                                            : SyncSafe(frame + 4);
    const bool comment = id == "COMM" || id == "COM";
    if (CopiedFrame(id) && ++seen[std::string(id)] <= (comment ? 8 : 1)) {
      if (size > kMaxText) {
        notes.cut = true;  // left out: a cut frame (compressed, or with a length field) is no frame
      } else if (offset + headerSize + size <= framesEnd) {
        const std::size_t start = kept.size();
        kept.resize(start + headerSize + size);
        read(offset, headerSize + static_cast<std::size_t>(size), kept.data() + start);
      }
    }
    offset += headerSize + size;
  }
  if (kept.empty()) return;
  // The kept frames under a header of their own: same version, no extended header or footer.
  std::string tag = "ID3";
  tag += static_cast<char>(major);
  tag += '\0';
  tag += static_cast<char>(major == 4 ? flags & 0x80 : 0);
  const auto size = static_cast<std::uint32_t>(kept.size());
  for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((size >> shift) & 0x7F);
  tag += kept;
  TagLib::ByteVector data(tag.data(), static_cast<unsigned>(tag.size()));
  TagLib::ByteVectorStream stream(data);
  MemoryFile file(&stream);
  const TagLib::ID3v2::Tag parsed(&file, 0);
  Merge(into, parsed.properties(), notes);
}

// A RIFF INFO list's body (after "INFO"), its entries read one by one.
void MergeInfo(Reader& in, std::uint64_t at, std::uint64_t end, TagFields& into, Notes& notes) {
  static constexpr std::pair<const char*, const char*> kInfoKeys[] = {
      {"INAM", "TITLE"}, {"IART", "ARTIST"}, {"IPRD", "ALBUM"},       {"ICMT", "COMMENT"},
      {"ICRD", "DATE"},  {"IGNR", "GENRE"},  {"ITRK", "TRACKNUMBER"}, {"IPRT", "TRACKNUMBER"}};
  for (int entries = 0; entries < 100000 && at + 8 <= end; ++entries) {
    char header[8];
    if (!in.Read(at, header, 8)) return;
    const std::uint64_t size = LE32(header + 4);
    if (size > end - at - 8) return;  // an entry that overruns its list is no entry
    for (const auto& [id, key] : kInfoKeys) {
      if (std::memcmp(header, id, 4) != 0 || into.contains(key)) continue;
      const auto wanted = static_cast<std::size_t>(size);
      // A little more than the cap, so that a cut lands on a whole character.
      std::string text = in.Bytes(at + 8, std::min(wanted, kMaxText + 4));
      text = UndeclaredTextToUtf8(text);
      if (wanted > kMaxText) text = std::string(Capped(text, notes));
      Merge(into, key, std::move(text));
    }
    at += 8 + size + (size & 1);
  }
}

// The broadcast extension chunk's description (256 bytes at its start) and origination date (10
// bytes at 320, "yyyy-mm-dd" with any separator).
void MergeBext(Reader& in, std::uint64_t at, std::uint64_t size, TagFields& into) {
  const std::string body =
      in.Bytes(at, static_cast<std::size_t>(std::min<std::uint64_t>(size, 338)));
  Merge(into, "COMMENT", UndeclaredTextToUtf8(std::string_view(body).substr(0, 256)));
  if (body.size() >= 330) {
    std::string date = body.substr(320, 10);
    const bool digits = std::all_of(date.begin(), date.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '/' ||
             c == '.' || c == ' ';
    });
    if (digits && std::isdigit(static_cast<unsigned char>(date[0]))) {
      date[4] = date[7] = '-';
      Merge(into, "DATE", date);
    }
  }
}

// A WAV (RIFF or RF64) or AIFF file's chunks, walked without keeping any: the first ID3v2 chunk,
// then (WAV) the first INFO list, then the first bext chunk, per field the first that has it.
void ReadChunked(Reader& in, bool aiff, TagFields& into, Notes& notes) {
  struct Found {
    std::uint64_t at = 0, size = 0;
    bool found = false;
  } id3, info, bext;
  std::uint64_t rf64Data = 0;  // the data chunk's size from an RF64 file's ds64 chunk
  std::uint64_t at = 12;
  for (;;) {
    char header[8];
    if (!in.Read(at, header, 8)) break;
    const std::string_view id(header, 4);
    std::uint64_t size = aiff ? BE32(header + 4) : LE32(header + 4);
    if (!aiff && id == "ds64") {
      char ds64[16];
      if (in.Read(at + 8, ds64, 16)) rf64Data = LE64(ds64 + 8);
    }
    if (!aiff && id == "data" && size == 0xFFFFFFFFu) {
      if (rf64Data == 0) break;  // no length: the data runs to the end
      size = rf64Data;
    }
    const std::uint64_t body = at + 8;
    if ((id == "id3 " || id == "ID3 ") && !id3.found) id3 = {body, size, true};
    if (!aiff && id == "bext" && !bext.found) bext = {body, size, true};
    if (!aiff && id == "LIST" && !info.found && size >= 4) {
      char type[4];
      if (in.Read(body, type, 4) && std::memcmp(type, "INFO", 4) == 0) {
        info = {body + 4, size - 4, true};
      }
    }
    if (size >= std::numeric_limits<std::uint64_t>::max() - body - 1) break;
    at = body + size + (size & 1);
  }
  if (id3.found) MergeId3(in, id3.at, id3.at + id3.size, into, notes);
  if (info.found) MergeInfo(in, info.at, info.at + info.size, into, notes);
  if (bext.found) MergeBext(in, bext.at, bext.size, into);
}

// A FLAC file's Vorbis comments (the block is read whole: at most 16 MiB by its 24-bit length),
// then an ID3v2 tag in front of it, if any.
void ReadFlac(Reader& in, TagFields& into, Notes& notes) {
  std::uint64_t at = 0;
  char head[10];
  bool id3 = false;
  if (in.Read(0, head, 10) && std::memcmp(head, "ID3", 3) == 0) {
    id3 = true;
    at = 10 + std::uint64_t{SyncSafe(head + 6)} + ((head[5] & 0x10) ? 10 : 0);
  }
  char magic[4];
  if (in.Read(at, magic, 4) && std::memcmp(magic, "fLaC", 4) == 0) {
    at += 4;
    for (int blocks = 0; blocks < 100000; ++blocks) {
      char header[4];
      if (!in.Read(at, header, 4)) break;
      const bool last = header[0] & 0x80;
      const int type = header[0] & 0x7F;
      const std::uint32_t size = BE24(header + 1);
      if (type == 4) {
        const std::string block = in.Bytes(at + 4, size);
        std::size_t p = 0;
        const auto length = [&](std::uint32_t& n) {
          if (p + 4 > block.size()) return false;
          n = LE32(block.data() + p);
          p += 4;
          return n <= block.size() - p;
        };
        std::uint32_t vendor = 0, count = 0;
        if (length(vendor)) {
          p += vendor;
          if (p + 4 <= block.size()) {
            count = LE32(block.data() + p);
            p += 4;
          }
          for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t n = 0;
            if (!length(n)) break;
            const std::string_view comment(block.data() + p, n);
            p += n;
            const std::size_t equals = comment.find('=');
            if (equals == std::string_view::npos) continue;
            std::string key(comment.substr(0, equals));
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (std::find(kCopiedTagKeys.begin(), kCopiedTagKeys.end(), key) ==
                    kCopiedTagKeys.end() ||
                into.contains(key)) {
              continue;
            }
            // Declared UTF-8; bytes that are not are taken as Windows-1252 rather than lost.
            Merge(into, key, TextToUtf8(Capped(comment.substr(equals + 1), notes)));
          }
        }
        break;
      }
      if (last) break;
      at += 4 + size;
    }
  }
  if (id3) MergeId3(in, 0, std::numeric_limits<std::uint64_t>::max(), into, notes);
}

enum class Container { Unknown, Wav, Aiff, Flac };

Container Sniff(Reader& in) {
  char head[12];
  if (!in.Read(0, head, 12)) return Container::Unknown;
  const std::string_view h(head, 12);
  if ((h.starts_with("RIFF") || h.starts_with("RF64")) && h.substr(8, 4) == "WAVE") {
    return Container::Wav;
  }
  if (h.starts_with("FORM") && (h.substr(8, 4) == "AIFF" || h.substr(8, 4) == "AIFC")) {
    return Container::Aiff;
  }
  if (h.starts_with("fLaC") || h.starts_with("ID3")) return Container::Flac;
  return Container::Unknown;
}

}  // namespace

std::string TextToUtf8(std::string_view bytes) {
  if (ValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
  }
  return out;
}

std::string UndeclaredTextToUtf8(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\t' || bytes.back() == '\r' ||
                            bytes.back() == '\n')) {
    bytes.remove_suffix(1);
  }
  return TextToUtf8(bytes);
}

TagFields ReadSourceTags(const std::string& path, std::string* warning) {
  TagFields fields;
  Reader in(path);
  if (!in.IsOpen()) return fields;
  Notes notes;
  switch (Sniff(in)) {
    case Container::Wav:
      ReadChunked(in, false, fields, notes);
      break;
    case Container::Aiff:
      ReadChunked(in, true, fields, notes);
      break;
    case Container::Flac:
      ReadFlac(in, fields, notes);
      break;
    case Container::Unknown:
      break;
  }
  if (warning && notes.cut) {
    *warning =
        "tag values longer than " + std::to_string(kMaxText >> 20) + " MiB are cut or left out";
  }
  return fields;
}

}  // namespace sonnetrix
