#pragma once

#include <string>

namespace sonnetrix {

// Private-profile INI access, one key at a time, with the Windows rules: section and key names
// compare without regard to case, blanks around names and values are trimmed, and the first
// matching key of the first matching section wins.

// The value of [section] key in the file at `path`; `fallback` when the file cannot be read or
// holds no such key.
std::string ReadPrivateProfileString(const std::string& section, const std::string& key,
                                     const std::string& fallback, const std::string& path);

// Sets [section] key=value in the file at `path`, leaving every other byte of the file as it was;
// the first write creates the file. False when the file could not be written (it is then
// unchanged).
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path);

}  // namespace sonnetrix
