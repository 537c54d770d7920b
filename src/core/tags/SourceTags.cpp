#include "tags/SourceTags.h"

#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <mutex>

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

// RIFF INFO texts through UndeclaredTextToUtf8. Installed once, before the first WAV file is
// parsed; TagLib keeps the pointer for the process's lifetime.
class InfoTextHandler : public TagLib::RIFF::Info::StringHandler {
 public:
  TagLib::String parse(const TagLib::ByteVector& data) const override {
    return TagLib::String(UndeclaredTextToUtf8({data.data(), data.size()}), TagLib::String::UTF8);
  }
};

void InstallInfoTextHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const InfoTextHandler handler;
    TagLib::RIFF::Info::Tag::setStringHandler(&handler);
  });
}

std::string Utf8(const TagLib::String& s) {
  return s.to8Bit(true);
}

// Fills the fields that `into` lacks from a property map (ID3v2, Vorbis comments).
void Merge(TagFields& into, const TagLib::PropertyMap& properties) {
  for (std::string_view key : kCopiedTagKeys) {
    const auto found = properties.find(TagLib::String(std::string(key)));
    if (found == properties.end() || found->second.isEmpty()) continue;
    std::string value = Utf8(found->second.front());
    if (!value.empty()) into.try_emplace(std::string(key), std::move(value));
  }
}

void Merge(TagFields& into, const std::string& key, std::string value) {
  if (!value.empty()) into.try_emplace(key, std::move(value));
}

void MergeInfo(TagFields& into, const TagLib::RIFF::Info::Tag& info) {
  static constexpr std::pair<const char*, const char*> kInfoKeys[] = {
      {"INAM", "TITLE"}, {"IART", "ARTIST"}, {"IPRD", "ALBUM"},       {"ICMT", "COMMENT"},
      {"ICRD", "DATE"},  {"IGNR", "GENRE"},  {"ITRK", "TRACKNUMBER"}, {"IPRT", "TRACKNUMBER"}};
  for (const auto& [id, key] : kInfoKeys) Merge(into, key, Utf8(info.fieldText(id)));
}

std::uint32_t LE32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
}

// The broadcast extension chunk's description (256 bytes at its start) and origination date (10
// bytes at 320, "yyyy-mm-dd" with any separator). TagLib does not read this chunk; its layout is
// fixed, so the chunk walk below is all there is to it.
void MergeBext(TagFields& into, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[12];
  if (!in.read(head, 12) || std::string_view(head + 8, 4) != "WAVE") return;
  for (int chunks = 0; chunks < 4096; ++chunks) {
    char header[8];
    if (!in.read(header, 8)) return;
    const std::uint32_t size = LE32(header + 4);
    if (std::string_view(header, 4) != "bext") {
      in.seekg(std::streamoff(size) + (size & 1), std::ios::cur);
      continue;
    }
    std::string body(std::min<std::uint32_t>(size, 338), '\0');
    if (!in.read(body.data(), static_cast<std::streamsize>(body.size()))) return;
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
    return;
  }
}

enum class Container { Unknown, Wav, Aiff, Flac };

Container Sniff(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[12] = {};
  in.read(head, 12);
  const std::string_view h(head, static_cast<std::size_t>(in.gcount()));
  if (h.size() < 12) return Container::Unknown;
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

std::string UndeclaredTextToUtf8(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\t' || bytes.back() == '\r' ||
                            bytes.back() == '\n')) {
    bytes.remove_suffix(1);
  }
  if (ValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
  }
  return out;
}

TagFields ReadSourceTags(const std::string& path) {
  TagFields fields;
  switch (Sniff(path)) {
    case Container::Wav: {
      InstallInfoTextHandler();
      TagLib::RIFF::WAV::File file(path.c_str(), false);
      if (!file.isValid()) break;
      if (file.hasID3v2Tag()) Merge(fields, file.ID3v2Tag()->properties());
      if (file.hasInfoTag()) MergeInfo(fields, *file.InfoTag());
      MergeBext(fields, path);
      break;
    }
    case Container::Aiff: {
      TagLib::RIFF::AIFF::File file(path.c_str(), false);
      if (file.isValid() && file.hasID3v2Tag()) Merge(fields, file.tag()->properties());
      break;
    }
    case Container::Flac: {
      TagLib::FLAC::File file(path.c_str(), false);
      if (!file.isValid()) break;
      if (file.hasXiphComment()) Merge(fields, file.xiphComment()->properties());
      if (file.hasID3v2Tag()) Merge(fields, file.ID3v2Tag()->properties());
      break;
    }
    case Container::Unknown:
      break;
  }
  return fields;
}

}  // namespace sonnetrix
