#pragma once

#include <cstdint>

namespace sonnetrix {

// The bit rate (kbit/s) an MP3 of a `sampleRate` Hz source gets when `kbps` is asked for: at most
// 64 kbit/s up to 11025 Hz, and at a rate the encoder library keeps, no more than the highest that
// rate carries (160 kbit/s from 16 to 24 kHz). The worker asks for this rate, and the CLI warns
// when it is lower than the one chosen. The library resamples any other rate and then picks the
// bit rate itself.
unsigned EffectiveMp3Bitrate(std::uint32_t sampleRate, unsigned kbps);

}  // namespace sonnetrix
