// The real vorbis.so (encoder-libs/vorbis), loaded from beside the test executable exactly as the
// OGG adapter loads it, and helpers to drive a stream through it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/FakeLibraries.h"
#include "vorbis/vorbis.h"

namespace sonnetrix::test {

// The library's entry points as typed pointers. Lib() fills them by position, so the field order
// here must match its initializer list.
struct VorbisLib {
  VBENCOPEN open = nullptr;
  VBENCWRITE write = nullptr;
  VBENCCLOSE close = nullptr;
  VBVERSION version = nullptr;
};

// Loaded once, kept loaded.
inline const VorbisLib& Lib() {
  static const LoadedLibrary library(BuiltLibraryPath("vorbis.so"));
  static const VorbisLib lib{
      library.Function<VBENCOPEN>("vbEncOpen"), library.Function<VBENCWRITE>("vbEncWrite"),
      library.Function<VBENCCLOSE>("vbEncClose"), library.Function<VBVERSION>("vbVersion")};
  return lib;
}

inline VbEncConfig Config(std::uint32_t rate, std::uint32_t channels, float quality) {
  VbEncConfig config;
  // Fields not set below reach the library as zero.
  std::memset(&config, 0, sizeof config);
  config.dwConfig = VB_CONFIG_VORBIS;
  config.dwStructSize = sizeof config;
  config.dwChannels = channels;
  config.dwSampleRate = rate;
  config.dwVersion = VB_CONFIG_VERSION;
  config.fQuality = quality;
  return config;
}

struct Opened {
  HVB_STREAM stream = 0;
  std::uint32_t samples = 0, bufferSize = 0;
};

// Opens without tags. A refusal is a non-fatal test failure, so the caller still gets a result and
// has to check for stream 0.
inline Opened Open(const VbEncConfig& config) {
  Opened o;
  EXPECT_EQ(Lib().open(&config, nullptr, &o.samples, &o.bufferSize, &o.stream), VB_ERR_SUCCESSFUL);
  return o;
}

// One stream driven as the adapter drives it: chunks of the announced size, then close.
struct VorbisEncoded {
  // The first failure of a write or close; a stream that did not open gives VB_ERR_INVALID_HANDLE
  // instead of open's own result.
  VB_ERR error = VB_ERR_SUCCESSFUL;
  std::vector<std::uint8_t> bytes;
  std::uint32_t bufferSize = 0;
  // The most bytes a single successful write or close handed out, to hold against bufferSize.
  std::uint32_t largestCall = 0;
};

inline VorbisEncoded EncodeVorbis(const VbEncConfig& config, const std::vector<std::int16_t>& pcm) {
  VorbisEncoded result;
  Opened o = Open(config);
  if (o.stream == 0) {
    result.error = VB_ERR_INVALID_HANDLE;
    return result;
  }
  result.bufferSize = o.bufferSize;
  // One buffer serves every write and the close, so each call's output is copied out before the
  // next.
  std::vector<std::uint8_t> out(o.bufferSize);
  std::uint32_t written = 0;
  for (std::size_t at = 0; at < pcm.size() && result.error == VB_ERR_SUCCESSFUL; at += o.samples) {
    // The last chunk may be short: with 2048 samples announced, 5000 values go out as 2048, 2048
    // and 904. Samples are counted over all channels, and empty input goes straight to close.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(o.samples, pcm.size() - at));
    result.error = Lib().write(o.stream, count, pcm.data() + at, out.data(), &written);
    if (result.error == VB_ERR_SUCCESSFUL) {
      result.largestCall = std::max(result.largestCall, written);
      result.bytes.insert(result.bytes.end(), out.begin(), out.begin() + written);
    }
  }
  // Runs even after a failed write, since close is what ends the handle; the earlier error is the
  // one reported.
  const VB_ERR closed = Lib().close(o.stream, out.data(), &written);
  if (result.error == VB_ERR_SUCCESSFUL) result.error = closed;
  if (closed == VB_ERR_SUCCESSFUL) {
    result.largestCall = std::max(result.largestCall, written);
    result.bytes.insert(result.bytes.end(), out.begin(), out.begin() + written);
  }
  return result;
}

// The temporary stream is closed when the statement ends, so the file can be read back at once.
inline void SaveBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace sonnetrix::test
