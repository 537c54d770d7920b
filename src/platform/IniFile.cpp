#include "platform/IniFile.h"

namespace sonnetrix {

// Placeholder until the INI reader and writer land: every key reads as missing, no write succeeds.
std::string ReadPrivateProfileString(const std::string&, const std::string&,
                                     const std::string& fallback, const std::string&) {
  return fallback;
}

bool WritePrivateProfileString(const std::string&, const std::string&, const std::string&,
                               const std::string&) {
  return false;
}

}  // namespace sonnetrix
