#include "settings/SettingsFile.h"

#include "platform/IntParse.h"
#include "platform/Paths.h"

#include <filesystem>
#include <system_error>

namespace sonnetrix {

namespace {

// Defaults of keys that are missing. The quality's is level 3, one below the record's start-up
// and Default-button level: files written before the Default button existed rely on it.
constexpr int kMissingMP3Bitrate = 3;
constexpr int kMissingWMABitrate = 3;
constexpr int kMissingOGGQuality = 3;

bool InList(int position, std::size_t count) {
  return position >= 0 && position < static_cast<int>(count);
}

// A quality level is its list position plus one; compared as it stands, since any int may come
// from the file.
bool LevelInList(int level) {
  return level >= 1 && level <= static_cast<int>(OGGQualityTexts.size());
}

// A stored list position: `missing` for an empty text, -1 (no entry selected) when outside the
// list.
int ReadPosition(const std::string& text, int missing, std::size_t count) {
  const int position = text.empty() ? missing : StrToInt(text);
  return InList(position, count) ? position : -1;
}

constexpr MoreKey kMoreKeys[] = {
    {"AnyAudioInput", &MoreSettings::AnyAudioInput, 1},
    {"DownmixToStereo", &MoreSettings::DownmixToStereo, 1},
    {"FilesAtOnce", &MoreSettings::FilesAtOnce, 16},
    {"ExistingOutput", &MoreSettings::ExistingOutput, 2},
    {"CopyTags", &MoreSettings::CopyTags, 1},
    {"ReplayGain", &MoreSettings::ReplayGain, 2},
};

int MoreValue(const MoreSettings& more, const MoreKey& key) {
  const int value = more.*key.field;
  return value >= 0 && value <= key.max ? value : 0;
}

const char* Flag(bool on) {
  return on ? "1" : "0";
}

}  // namespace

const std::span<const MoreKey> MoreKeys = kMoreKeys;

std::string IniPathFor(const std::string& appDir) {
  if (FolderWritable(appDir)) return appDir + "Sonnetrix.ini";
  const std::string config = ConfigHomeDir();
  // Without a home folder there is nowhere else: keep the executable's folder, whose write then
  // fails with the usual message.
  if (config.empty()) return appDir + "Sonnetrix.ini";
  return config + "/sonnetrix/Sonnetrix.ini";
}

std::string IniPath() {
  return IniPathFor(ExeDir());
}

std::string DefaultOutputDir() {
  return DocumentsDir();
}

SettingsWriteError::SettingsWriteError(const std::string& iniPath)
    : std::runtime_error("Unable to write to " + iniPath) {}

SettingsReadError::SettingsReadError(const std::string& message) : std::runtime_error(message) {}

void LoadSettings(ConversionSettings& settings, const IniDocument& document,
                  const std::string& defaultOutputDir) {
  // Every key reads with an empty default, so an absent key and an empty value are alike.
  const auto read = [&document](const char* section, const char* key) {
    return document.Read(section, key, "");
  };
  const std::string format = read("General", "OutputFormat");
  settings.OutputFormat = format == "2"   ? AudioFormat::WMA
                          : format == "3" ? AudioFormat::OGG
                                          : AudioFormat::MP3;
  settings.CustomDir = read("General", "CustomDir") == "1";
  const std::string folder = read("General", "OutputDir");
  settings.OutputDir = folder.empty() ? defaultOutputDir : folder;
  settings.MP3Bitrate =
      ReadPosition(read("MP3", "Bitrate"), kMissingMP3Bitrate, MP3BitrateTexts.size());
  settings.MP3CRC = read("MP3", "CRC") == "1";
  settings.MP3Copyright = read("MP3", "Copyright") == "1";
  settings.MP3Original = read("MP3", "Original") == "1";
  settings.MP3Private = read("MP3", "Private") == "1";
  settings.WMABitrate =
      ReadPosition(read("WMA", "Bitrate"), kMissingWMABitrate, WMABitrateTexts.size());
  const std::string quality = read("OGG", "Quality");
  const int level = quality.empty() ? kMissingOGGQuality : StrToInt(quality);
  settings.OGGQuality = LevelInList(level) ? level : 0;
  for (const MoreKey& key : kMoreKeys) {
    const std::string text = read("More", key.name);
    settings.More.*key.field = text.empty() ? 0 : StrToInt(text);
    settings.More.*key.field = MoreValue(settings.More, key);
  }
}

void LoadSettings(ConversionSettings& settings, const std::string& iniPath,
                  const std::string& defaultOutputDir) {
  const IniFile file = ReadIniFile(iniPath);
  if (file.status == IniFileStatus::TooLarge) {
    throw SettingsReadError("The settings file " + iniPath + " " + IniFileProblem(file) +
                            " and is not read.");
  }
  // Anything else that was not read is an absent file: every key takes its default.
  LoadSettings(settings, file.status == IniFileStatus::Read ? file.document : IniDocument(),
               defaultOutputDir);
}

void SaveSettings(const ConversionSettings& settings, const std::string& iniPath) {
  // The per-user settings folder of an installed copy appears with its first save. A failure
  // here shows as a failed write.
  if (const std::string folder = ExtractFilePath(iniPath); !folder.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  // A position outside its list is no entry selected, written as -1 (0 for the quality level).
  const int mp3 = InList(settings.MP3Bitrate, MP3BitrateTexts.size()) ? settings.MP3Bitrate : -1;
  const int wma = InList(settings.WMABitrate, WMABitrateTexts.size()) ? settings.WMABitrate : -1;
  const int level = LevelInList(settings.OGGQuality) ? settings.OGGQuality : 0;
  // The whole record goes into the text first; the file is replaced once, or not at all.
  const auto edit = [&](IniDocument& document) {
    const bool classic = document.Write("General", "OutputFormat",
                                        settings.OutputFormat == AudioFormat::WMA   ? "2"
                                        : settings.OutputFormat == AudioFormat::OGG ? "3"
                                                                                    : "1") &&
                         document.Write("General", "CustomDir", Flag(settings.CustomDir)) &&
                         document.Write("General", "OutputDir", settings.OutputDir) &&
                         document.Write("MP3", "Bitrate", std::to_string(mp3)) &&
                         document.Write("MP3", "CRC", Flag(settings.MP3CRC)) &&
                         document.Write("MP3", "Copyright", Flag(settings.MP3Copyright)) &&
                         document.Write("MP3", "Original", Flag(settings.MP3Original)) &&
                         document.Write("MP3", "Private", Flag(settings.MP3Private)) &&
                         document.Write("WMA", "Bitrate", std::to_string(wma)) &&
                         document.Write("OGG", "Quality", std::to_string(level));
    if (!classic) return false;
    for (const MoreKey& key : kMoreKeys) {
      if (!document.Write("More", key.name, std::to_string(MoreValue(settings.More, key)))) {
        return false;
      }
    }
    return true;
  };
  if (!UpdateIniFile(iniPath, edit)) throw SettingsWriteError(iniPath);
}

}  // namespace sonnetrix
