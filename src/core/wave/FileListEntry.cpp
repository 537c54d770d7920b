/*
 * Turns a path and the header values already read into the six display texts of one list row, one
 * formatter per numeric column.
 */
#include "wave/FileListEntry.h"

#include <algorithm>

#include "platform/Paths.h"

namespace sonnetrix {

namespace {
std::string TwoDigits(std::uint32_t v) {
  return (v <= 9 ? "0" : "") + std::to_string(v);
}
}  // namespace

std::string FormatSampleRate(std::int32_t sampleRate) {
  return std::to_string(sampleRate) + "Hz";
}

std::string FormatChannels(std::int32_t channels) {
  return channels == 1 ? "Mono" : "Stereo";
}

std::string FormatSize(std::uint32_t fileSize) {
  // Integer division drops the remainder, so 5000000 bytes give 4882; under 1024 bytes it yields
  // 0, which max lifts to 1.
  return std::to_string(std::max<std::uint32_t>(1, fileSize / 1024)) + " kB";
}

std::string FormatDuration(std::uint32_t seconds) {
  // 3725 seconds give h = 1, r = 125, m = 2, s = 5, shown as "1:02:05".
  const std::uint32_t h = seconds / 3600, r = seconds % 3600, m = r / 60, s = r % 60;
  return (h > 0 ? std::to_string(h) + ":" : std::string{}) + TwoDigits(m) + ":" + TwoDigits(s);
}

FileListEntry MakeFileListEntry(const std::string& path, const WaveInfo& info) {
  // Values are matched to fields by position; all six are strings, so a swapped pair would still
  // compile.
  return {
      ExtractFileName(path),         ExtractFilePath(path),     FormatSampleRate(info.SampleRate),
      FormatChannels(info.Channels), FormatSize(info.FileSize), FormatDuration(info.Duration)};
}

}  // namespace sonnetrix
