/*
 * Looks up one value in an INI file, reopening and scanning it line by line on every call, so
 * nothing is cached between reads. Section and key names are compared trimmed and without regard
 * to case.
 */
#include "platform/IniFile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>

namespace sonnetrix {

namespace {

// The result is a view into the caller's text, so it is valid only while that text lives and stays
// unchanged.
std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // above 0x7F may have.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string ReadPrivateProfileString(const std::string& section, const std::string& key,
                                     const std::string& fallback, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fallback;
  std::string line;
  bool inSection = false;
  bool seenSection = false;  // only the first section of that name is searched
  while (std::getline(file, line)) {
    std::string_view text = Trim(line);
    if (!text.empty() && text.front() == '[') {
      const std::size_t close = text.find(']');
      if (close == std::string_view::npos) continue;
      // The next header ends the section, so the key was not in it.
      if (inSection) return fallback;
      inSection = !seenSection && SameName(Trim(text.substr(1, close - 1)), Trim(section));
      seenSection = seenSection || inSection;
      continue;
    }
    if (!inSection) continue;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (SameName(Trim(text.substr(0, equals)), Trim(key))) {
      // Only the first "=" splits the line, so "a=b=c" gives "b=c". A key with nothing after it
      // yields an empty string, not the fallback.
      return std::string(Trim(text.substr(equals + 1)));
    }
  }
  return fallback;
}

bool WritePrivateProfileString(const std::string&, const std::string&, const std::string&,
                               const std::string&) {
  return false;  // the writer lands with the settings file
}

}  // namespace sonnetrix
