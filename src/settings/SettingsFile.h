#pragma once

#include <string>

namespace sonnetrix {

// The settings file: "Sonnetrix.ini" in the executable's folder.
std::string IniPath();

}  // namespace sonnetrix
