/*
 * Joins folder and name directly, because ExeDir already ends with a delimiter.
 */
#include "settings/SettingsFile.h"

#include "platform/Paths.h"

namespace sonnetrix {

std::string IniPath() {
  return ExeDir() + "Sonnetrix.ini";
}

}  // namespace sonnetrix
