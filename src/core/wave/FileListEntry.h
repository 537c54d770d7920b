#pragma once

#include <cstdint>
#include <string>

#include "wave/Waveinf.h"

namespace sonnetrix {

// One row of the main window's list: six texts. Directory ends with the path delimiter, so
// Directory + Name is the full path the Convert command hands to the worker.
struct FileListEntry {
  std::string Name;
  std::string Directory;
  std::string SampleRate;
  std::string Channels;
  std::string Size;
  std::string Time;
};

// "44100Hz"
std::string FormatSampleRate(std::int32_t sampleRate);
// "Mono" for one channel, "Stereo" for every other count (0 and more than two included).
std::string FormatChannels(std::int32_t channels);
// Whole kilobytes, never below 1: "4882 kB".
std::string FormatSize(std::uint32_t fileSize);
// "mm:ss", or "h:mm:ss" from one hour on; hours have no leading zero.
std::string FormatDuration(std::uint32_t seconds);

FileListEntry MakeFileListEntry(const std::string& path, const WaveInfo& info);

}  // namespace sonnetrix
