#include "cli/SettingsOption.h"

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/CommandLine.h"
#include "platform/IniFile.h"
#include "platform/IntParse.h"
#include "platform/StandardStreams.h"
#include "settings/ConversionSettings.h"
#include "settings/SettingsFile.h"

namespace sonnetrix {

namespace {

bool Given(CLI::App& app, const char* name) {
  const CLI::Option* option = app.get_option_no_throw(name);
  return option && option->count() > 0;
}

// Gives an option that was not on the command line the value `value`, through its own checks
// and into its variable.
void Supply(CLI::App& app, const char* name, const std::string& value) {
  CLI::Option* option = app.get_option_no_throw(name);
  if (!option || option->count() > 0) return;
  option->clear();
  option->add_result(value);
  option->run_callback();
}

}  // namespace

int ApplySettingsOption(CLI::App& app) {
  if (!Given(app, "--settings")) return kExitOk;
  const std::string path = app.get_option("--settings")->as<std::string>();

  // Named on purpose, so a file that cannot be used is an error rather than silent defaults.
  const IniFile ini = ReadIniFile(path);
  if (ini.status != IniFileStatus::Read) {
    std::fprintf(stderr, "--settings: %s\n",
                 EscapeControlCharacters(path + " " + IniFileProblem(ini)).c_str());
    return kExitUsage;
  }
  ConversionSettings file;
  try {
    LoadSettings(file, ini.document, DefaultOutputDir());
  } catch (const IntegerSyntaxError& error) {
    std::fprintf(stderr, "--settings: %s\n", EscapeControlCharacters(error.what()).c_str());
    return kExitUsage;
  }

  try {
    const std::string format = Given(app, "--format")
                                   ? app.get_option("--format")->as<std::string>()
                               : file.OutputFormat == AudioFormat::WMA ? "wma"
                               : file.OutputFormat == AudioFormat::OGG ? "ogg"
                                                                       : "mp3";
    Supply(app, "--format", format);
    // The bit rate of the format that will be used; the other format's has no use here.
    if (format == "mp3" && file.MP3Bitrate >= 0) {
      Supply(app, "--bitrate", std::to_string(MP3BitrateKbps(file.MP3Bitrate)));
    } else if (format == "wma" && file.WMABitrate >= 0) {
      Supply(app, "--bitrate", std::to_string(WMABitrateBps(file.WMABitrate) / 1000));
    }
    if (file.OGGQuality > 0) Supply(app, "--quality", std::to_string(file.OGGQuality));
    if (file.MP3CRC) Supply(app, "--crc", "true");
    if (file.MP3Copyright) Supply(app, "--copyright", "true");
    if (file.MP3Original) Supply(app, "--original", "true");
    if (file.MP3Private) Supply(app, "--private", "true");
    if (file.CustomDir) Supply(app, "--output-dir", file.OutputDir);
    // The [More] input choices apply only where the file has the key: the command line's own
    // defaults (every audio file, stereo) are not the desktop's.
    auto present = [&ini](const char* key) { return ini.document.Read("More", key, "\n") != "\n"; };
    if (present("AnyAudioInput") && file.More.AnyAudioInput == 0) Supply(app, "--wav-only", "true");
    if (present("DownmixToStereo")) {
      Supply(app, "--downmix", file.More.DownmixToStereo ? "stereo" : "mono");
    }
    if (present("ExistingOutput")) {
      static constexpr const char* kRules[] = {"overwrite", "skip", "number"};
      Supply(app, "--on-exist", kRules[file.More.ExistingOutput]);
    }
    // The CLI copies tags unless told not to: only a CopyTags key that is there says so.
    if (present("CopyTags") && file.More.CopyTags == 0) {
      Supply(app, "--no-tags", "true");
    }
    if (file.More.ReplayGain > 0) {
      Supply(app, "--replaygain", file.More.ReplayGain == 2 ? "album" : "track");
    }
  } catch (const CLI::Error& error) {
    std::fprintf(stderr, "--settings: %s\n", EscapeControlCharacters(error.what()).c_str());
    return kExitUsage;
  }
  return kExitOk;
}

}  // namespace sonnetrix
