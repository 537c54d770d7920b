/*
 * Supplies the start-up output folder and turns stored list positions into encoder bit rates.
 */
#include "settings/ConversionSettings.h"

namespace sonnetrix {

std::string ConversionSettings::DefaultStartupOutputDir() {
#ifdef _WIN32
  return "C:\\";
#else
  return "/";
#endif
}

namespace {

// A position outside the list falls back to the start-up entry: -1 gives 128 for MP3 and, after
// scaling, 96000 for WMA.
template <std::size_t N>
unsigned ValueAt(const std::array<unsigned, N>& values, int position, int startup) {
  return position >= 0 && position < static_cast<int>(N) ? values[position] : values[startup];
}

}  // namespace

unsigned MP3BitrateKbps(int position) {
  return ValueAt(MP3BitrateValues, position, StartupMP3Bitrate);
}

unsigned WMABitrateBps(int position) {
  return ValueAt(WMABitrateValues, position, StartupWMABitrate) * 1000;
}

}  // namespace sonnetrix
