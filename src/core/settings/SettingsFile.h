#pragma once

#include <stdexcept>
#include <string>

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

// A key of the settings file could not be written; the message names the file.
class SettingsWriteError : public std::runtime_error {
 public:
  explicit SettingsWriteError(const std::string& iniPath);
};

// Reads the ten settings keys from the file at `iniPath` in their fixed order: [General]
// OutputFormat, CustomDir, OutputDir; [MP3] Bitrate, CRC, Copyright, Original, Private; [WMA]
// Bitrate; [OGG] Quality. A missing file or key gives that field's default (`defaultOutputDir` for
// OutputDir). A bit rate or quality outside its list loads as no entry selected (-1, or 0 for the
// quality).
//
// A Bitrate or Quality that is not an integer throws IntegerSyntaxError at that key: the fields
// read before it keep their new values, the later ones their previous values.
void LoadSettings(ConversionSettings& settings, const std::string& iniPath,
                  const std::string& defaultOutputDir);

// Writes the ten keys in the same order (creating the file's folder when it is missing), each as
// its own atomic update of the file, so every other key, section and line of the file survives. A
// failed write throws SettingsWriteError at that key; the keys before it stay written.
void SaveSettings(const ConversionSettings& settings, const std::string& iniPath);

}  // namespace sonnetrix
