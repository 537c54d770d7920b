#pragma once

#include <array>
#include <string>
#include <string_view>

namespace sonnetrix {

enum class AudioFormat { MP3, WMA, OGG };

// What a fresh record selects: list positions for the bit rates, a level for the quality.
inline constexpr int StartupMP3Bitrate = 3;  // "128kbps"
inline constexpr int StartupWMABitrate = 3;  // "96kbps"
inline constexpr int StartupOGGQuality = 4;  // "4  ~112kbps"

// The extensions beyond the classic options, kept in the settings file's [More] section. Every
// field is an integer whose 0 gives the classic behaviour, and a missing key reads as 0.
struct MoreSettings {
  int AnyAudioInput = 0;    // 1: admit every audio file the second input path reads
  int DownmixToStereo = 0;  // 1: more than two channels mix to stereo instead of mono
  int FilesAtOnce = 0;      // files a run converts at once; 0: one per core
  int ExistingOutput = 0;   // an output name already taken: 0 overwrite, 1 skip, 2 number
  int CopyTags = 0;         // 1: outputs carry the source's tags
  int ReplayGain = 0;       // ReplayGain tags written: 0 none, 1 track, 2 track and album

  bool operator==(const MoreSettings&) const = default;
};

// Every choice that shapes a conversion run. Bit rates and quality are stored as positions in the
// value lists below; -1 (bit rates) and 0 (quality) mean that no entry is selected.
struct ConversionSettings {
  AudioFormat OutputFormat = AudioFormat::MP3;
  bool CustomDir = false;
  std::string OutputDir = DefaultStartupOutputDir();
  int MP3Bitrate = StartupMP3Bitrate;
  bool MP3CRC = false;
  bool MP3Copyright = false;
  bool MP3Original = false;
  bool MP3Private = false;
  int WMABitrate = StartupWMABitrate;
  int OGGQuality = StartupOGGQuality;
  MoreSettings More;

  // The root of the file system: the folder a fresh record names until settings are loaded.
  static std::string DefaultStartupOutputDir();

  bool operator==(const ConversionSettings&) const = default;
};

// The entries the options dialog offers, in order; a position indexes these.
inline constexpr std::array<std::string_view, 7> MP3BitrateTexts = {
    "32kbps", "64kbps", "96kbps", "128kbps", "192kbps", "256kbps", "320kbps"};
inline constexpr std::array<std::string_view, 6> WMABitrateTexts = {"48kbps", "64kbps",  "80kbps",
                                                                    "96kbps", "128kbps", "160kbps"};
inline constexpr std::array<std::string_view, 10> OGGQualityTexts = {
    "1  ~80kbps",  "2  ~90kbps",  "3  ~100kbps", "4  ~112kbps", "5  ~150kbps",
    "6  ~168kbps", "7  ~200kbps", "8  ~216kbps", "9  ~286kbps", "10  ~360kbps"};

namespace detail {
// The number a list entry starts with: "128kbps" gives 128, "4  ~112kbps" gives 4.
constexpr unsigned LeadingNumber(std::string_view text) {
  unsigned value = 0;
  for (std::size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}
template <std::size_t N>
constexpr std::array<unsigned, N> LeadingNumbers(const std::array<std::string_view, N>& texts) {
  std::array<unsigned, N> values{};
  for (std::size_t i = 0; i < N; ++i) values[i] = LeadingNumber(texts[i]);
  return values;
}
}  // namespace detail

// What the entries stand for, read from the texts so that the two cannot disagree: bit rates in
// kbit/s, and the quality levels (a record keeps a level, position + 1). The command-line
// converter's options, help, completion and man page take their values from these.
inline constexpr std::array<unsigned, MP3BitrateTexts.size()> MP3BitrateValues =
    detail::LeadingNumbers(MP3BitrateTexts);
inline constexpr std::array<unsigned, WMABitrateTexts.size()> WMABitrateValues =
    detail::LeadingNumbers(WMABitrateTexts);
inline constexpr std::array<unsigned, OGGQualityTexts.size()> OGGQualityLevels =
    detail::LeadingNumbers(OGGQualityTexts);
static_assert(OGGQualityLevels.front() == 1 && OGGQualityLevels.back() == OGGQualityTexts.size(),
              "quality levels are the positions plus one");

// Encoder parameters for a position; an unselected position (-1) gives the start-up default.
unsigned MP3BitrateKbps(int position);
unsigned WMABitrateBps(int position);

}  // namespace sonnetrix
