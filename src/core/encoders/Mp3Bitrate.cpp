#include "encoders/Mp3Bitrate.h"

#include <algorithm>

#include "lame_enc/Mp3Rates.h"
#include "settings/ConversionSettings.h"

namespace sonnetrix {

namespace {

static_assert(std::all_of(MP3BitrateValues.begin(), MP3BitrateValues.end(),
                          lame_enc::IsLayer3Bitrate),
              "every MP3 bit rate offered is one the library takes");

}  // namespace

unsigned EffectiveMp3Bitrate(std::uint32_t sampleRate, unsigned kbps) {
  // Low rates are kept to 64 kbit/s whatever the library would allow them.
  if (sampleRate <= 11025) kbps = std::min(kbps, 64u);
  if (!lame_enc::IsMpegSampleRate(sampleRate)) return kbps;
  return std::min<unsigned>(kbps, lame_enc::MaxBitrate(sampleRate));
}

}  // namespace sonnetrix
