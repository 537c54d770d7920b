// The MPEG layer III bit rates and sample rates, and which bit rates each sample rate carries.
// Shared by lame_enc.so, which guards its interface with them, and by the application, which must
// know the bit rate a file will get before it asks (C++ only, no code to link).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace lame_enc {

inline constexpr std::array<std::uint16_t, 14> kLayer3Bitrates = {
    32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
inline constexpr std::array<std::uint32_t, 9> kMpegSampleRates = {8000,  11025, 12000, 16000, 22050,
                                                                  24000, 32000, 44100, 48000};

constexpr bool IsLayer3Bitrate(std::uint32_t kbps) {
  return std::find(kLayer3Bitrates.begin(), kLayer3Bitrates.end(), kbps) != kLayer3Bitrates.end();
}

// Sample rates the library keeps as they are; any other rate it resamples, choosing the output
// rate (and with it the bit rate) itself.
constexpr bool IsMpegSampleRate(std::uint32_t sampleRate) {
  return std::find(kMpegSampleRates.begin(), kMpegSampleRates.end(), sampleRate) !=
         kMpegSampleRates.end();
}

// Highest layer III bit rate per output rate. MPEG-2 (16..24 kHz) stops at 160 kbit/s, and
// libmp3lame's MPEG-2.5 table (8..12 kHz) at 64 kbit/s.
constexpr std::uint16_t MaxBitrate(std::uint32_t sampleRate) {
  return sampleRate >= 32000 ? 320 : sampleRate >= 16000 ? 160 : 64;
}

}  // namespace lame_enc
