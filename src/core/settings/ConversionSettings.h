#pragma once

#include <array>
#include <string>
#include <string_view>

namespace sonnetrix {

enum class AudioFormat { MP3, WMA, OGG };

// Every choice that shapes a conversion run. Bit rates and quality are stored as positions in the
// value lists below; -1 (bit rates) and 0 (quality) mean that no entry is selected.
struct ConversionSettings {
  AudioFormat OutputFormat = AudioFormat::MP3;
  bool CustomDir = false;
  std::string OutputDir = DefaultStartupOutputDir();
  int MP3Bitrate = 3;  // "128kbps"
  bool MP3CRC = false;
  bool MP3Copyright = false;
  bool MP3Original = false;
  bool MP3Private = false;
  int WMABitrate = 3;  // "96kbps"
  int OGGQuality = 4;  // "4  ~112kbps"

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

// Encoder parameters for a position; an unselected position (-1) gives the start-up default.
unsigned MP3BitrateKbps(int position);
unsigned WMABitrateBps(int position);

}  // namespace sonnetrix
