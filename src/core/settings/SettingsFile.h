#pragma once

#include <span>
#include <stdexcept>
#include <string>

#include "platform/IniFile.h"
#include "settings/ConversionSettings.h"

namespace sonnetrix {

// The settings file of a program in `appDir` (with its trailing delimiter): "Sonnetrix.ini" in that
// folder while this user can write there (a portable copy), else
// $XDG_CONFIG_HOME/sonnetrix/Sonnetrix.ini (an installed copy, whose folder belongs to the system).
std::string IniPathFor(const std::string& appDir);
// The settings file of the running executable.
std::string IniPath();

// The folder outputs go to when the file names none: the user's documents folder (else the home
// folder) with its trailing delimiter.
std::string DefaultOutputDir();

// The settings file could not be written; the message names the file.
class SettingsWriteError : public std::runtime_error {
 public:
  explicit SettingsWriteError(const std::string& iniPath);
};

// The settings file is too large to be one; the message names the file.
class SettingsReadError : public std::runtime_error {
 public:
  explicit SettingsReadError(const std::string& message);
};

// Reads the ten settings keys from `document` in their fixed order: [General] OutputFormat,
// CustomDir, OutputDir; [MP3] Bitrate, CRC, Copyright, Original, Private; [WMA] Bitrate; [OGG]
// Quality. A missing key gives that field's default (`defaultOutputDir` for OutputDir). A bit rate
// or quality outside its list loads as no entry selected (-1, or 0 for the quality).
//
// A Bitrate or Quality that is not an integer throws IntegerSyntaxError at that key: the fields
// read before it keep their new values, the later ones their previous values.
//
// Then the [More] keys in the order of MoreKeys: an integer read as Bitrate is (a bad one throws
// at its key), one outside its key's range loading as 0.
void LoadSettings(ConversionSettings& settings, const IniDocument& document,
                  const std::string& defaultOutputDir);

// The same from the file at `iniPath`, read once. A file that is missing, unreadable or not a
// regular file reads as an empty one (every field its default); one over kMaxIniFileBytes throws
// SettingsReadError before any field changes.
void LoadSettings(ConversionSettings& settings, const std::string& iniPath,
                  const std::string& defaultOutputDir);

// A key of the [More] section: its name, its field, and the largest value it takes (0 is the
// smallest and the default).
struct MoreKey {
  const char* name;
  int MoreSettings::*field;
  int max;
};
extern const std::span<const MoreKey> MoreKeys;

// Writes the ten keys and then the [More] keys in the same order (creating the file's folder when
// it is missing) in one atomic replacement of the file, so every other key, section and line of the
// file survives. When any of it fails (the file is read-only or cannot be read, a value cannot
// stand in the file, the disk is full) it throws SettingsWriteError and the file is as it was.
void SaveSettings(const ConversionSettings& settings, const std::string& iniPath);

}  // namespace sonnetrix
