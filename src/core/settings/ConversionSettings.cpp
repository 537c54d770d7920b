#include "settings/ConversionSettings.h"

namespace sonnetrix {

std::string ConversionSettings::DefaultStartupOutputDir() {
#ifdef _WIN32
  return "C:\\";
#else
  return "/";
#endif
}

unsigned MP3BitrateKbps(int position) {
  static constexpr unsigned kKbps[] = {32, 64, 96, 128, 192, 256, 320};
  if (position < 0 || position >= static_cast<int>(std::size(kKbps))) return 128;
  return kKbps[position];
}

unsigned WMABitrateBps(int position) {
  static constexpr unsigned kBps[] = {48000, 64000, 80000, 96000, 128000, 160000};
  if (position < 0 || position >= static_cast<int>(std::size(kBps))) return 96000;
  return kBps[position];
}

}  // namespace sonnetrix
