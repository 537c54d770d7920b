/*
 * Turns the program's arguments into a checked CommandLine record. Options are bound either
 * straight to fields of that record or to locals that need a check or a conversion first. After
 * the parse, ApplySettingsOption lets a settings file stand in for options not given, and then the
 * locals are checked and copied into the settings and the tag plan. A failed check prints to
 * stderr and returns kExitUsage at once, so the record may be half filled and is complete only
 * when nothing is returned.
 */
#include "cli/CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <span>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "Version.h"
#include "cli/SettingsOption.h"
#include "encoders/Wavtomp3.h"
#include "platform/Messages.h"
#include "platform/SafeFolders.h"
#include "platform/StandardStreams.h"

namespace sonnetrix {

namespace {

// The separator goes before a value, not after it, and is left out while the text is still empty:
// 32, 40, 48 gives "32 40 48", and an empty span gives an empty string.
std::string JoinNumbers(std::span<const unsigned> values) {
  std::string text;
  for (unsigned v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
  return text;
}

// A usage error as a reader sees it: every control character escaped but the line ends. The text
// may quote anything given on the command line or in a settings file.
void PrintUsageError(const std::string& text) {
  std::string shown;
  std::size_t start = 0;
  // The text is cut at its line ends, so that these are put back as they were and only the pieces
  // between them are escaped.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    shown += EscapeControlCharacters(std::string_view(text).substr(start, end - start)) + "\n";
  }
  // What follows the last line end, or the whole text if it has none. For text that ends in a line
  // end this piece is empty and adds nothing.
  shown += EscapeControlCharacters(std::string_view(text).substr(start));
  std::fputs(shown.c_str(), stderr);
}

}  // namespace

std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& commandLine) {
  // The settings record keeps a bit rate as a position in a table, while the user types kbit/s.
  // These are the defaults in the user's unit, for the help text and for a missing --bitrate; the
  // WMA function answers in bit/s, hence the division.
  const unsigned mp3Default = MP3BitrateKbps(StartupMP3Bitrate);
  const unsigned wmaDefault = WMABitrateBps(StartupWMABitrate) / 1000;
  // The first and last levels serve as the bounds of the range check on --quality, so the table
  // has to stay in ascending order.
  const int lowestQuality = static_cast<int>(OGGQualityLevels.front());
  const int highestQuality = static_cast<int>(OGGQualityLevels.back());

  CLI::App app{
      "Converts audio files (WAV of any sample width, RF64, Wave64, AIFF, FLAC) to MP3, WMA or "
      "Ogg Vorbis.",
      "sonnetrix-cli"};
  // A function instead of a ready string, so that the encoder is created only when --version is
  // given and not on every start.
  app.set_version_flag("--version", [] {
    StderrMessages quietMessages;  // a missing library is reported on stderr, not on stdout
    ScopedMessageService scoped(quietMessages);
    return std::string("sonnetrix-cli ") + SonnetrixVersion + " (" + WavToMp3().GetVersionText() +
           ")";
  });
  std::string format = "mp3";
  // 0 stands for "not given": the default depends on the format, which is known only after
  // parsing.
  unsigned bitrate = 0;
  int quality = StartupOGGQuality;
  bool crc = false, copyright = false, original = false, priv = false;
  std::string outputDir;
  bool wavOnly = false;
  std::string downmix = "stereo";
  bool noTags = false;
  std::vector<std::string> tagValues;
  std::string replayGain;
  // hardware_concurrency may return 0 when the number of cores is unknown; the default must still
  // be at least 1, as 0 jobs is refused below.
  commandLine.jobs = std::max(1u, std::thread::hardware_concurrency());

  app.add_option("-f,--format", format, "Output format: mp3, wma or ogg (default mp3)")
      ->check(CLI::IsMember({"mp3", "wma", "ogg"}))
      ->type_name("FORMAT");
  app.add_option("-b,--bitrate", bitrate,
                 "Bit rate in kbit/s. MP3: " + JoinNumbers(MP3BitrateValues) + " (default " +
                     std::to_string(mp3Default) + "); WMA: " + JoinNumbers(WMABitrateValues) +
                     " (default " + std::to_string(wmaDefault) + ")")
      ->type_name("KBPS");
  app.add_option("-q,--quality", quality,
                 "Ogg Vorbis quality level " + std::to_string(lowestQuality) + ".." +
                     std::to_string(highestQuality) + " (default " +
                     std::to_string(StartupOGGQuality) + ")")
      ->check(CLI::Range(lowestQuality, highestQuality))
      ->type_name("LEVEL");
  app.add_flag("--crc", crc, "MP3: protect frames with a CRC");
  app.add_flag("--copyright", copyright, "MP3: set the copyright flag");
  app.add_flag("--original", original, "MP3: set the original flag");
  app.add_flag("--private", priv, "MP3: set the private flag");
  app.add_option("-o,--output-dir", outputDir,
                 "Write every output file into DIR (default: beside each source)")
      ->type_name("DIR");
  app.add_option("-j,--jobs", commandLine.jobs,
                 "Files converted at once (default: the number of cores)")
      ->type_name("N");
  // Both names set the same variable: the "!" makes --any-audio store false in it.
  app.add_flag("--wav-only,!--any-audio", wavOnly,
               "Admit only 8- and 16-bit PCM WAV files, as the desktop application does by "
               "default (--any-audio: every supported audio file, the default)");
  app.add_option("--downmix", downmix,
                 "Files of more than two channels are mixed to: mono or stereo (default stereo)")
      ->check(CLI::IsMember({"mono", "stereo"}))
      ->type_name("MIX");
  app.add_flag("--quiet", commandLine.quiet, "No progress line and no summary");
  app.add_flag("--no-tags", noTags, "Do not copy the source's tags to the output");
  // Each --tag takes exactly one value. Otherwise the vector would also swallow the arguments
  // after it, and in "--tag TITLE=A song.wav" the file would be taken for a tag. TakeAll keeps the
  // values of every repetition.
  app.add_option("--tag", tagValues,
                 "Set one tag of every output (repeatable): TITLE, ARTIST, ALBUM, TRACKNUMBER, "
                 "DATE, GENRE or COMMENT; an empty value removes it")
      ->type_name("KEY=VALUE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--replaygain", replayGain,
                 "Write ReplayGain 2.0 tags: track, or album (track and album gain over the files "
                 "that share an output folder)")
      ->check(CLI::IsMember({"track", "album"}))
      ->type_name("MODE");
  // Bound to no variable: ApplySettingsOption gets at the path through `app` once parsing is done.
  app.add_option("--settings",
                 "Take the format, bit rates, quality, MP3 flags, output folder, the [More] input "
                 "choices, existing-output rule, tag copying and ReplayGain from a Sonnetrix.ini "
                 "file; options given here override it")
      ->check(CLI::ExistingFile)
      ->type_name("INI");
  app.add_flag("-r,--recursive", commandLine.recursive,
               "Convert the audio files in the folders given, and in their folders");
  app.add_option("--files-from", commandLine.filesFrom,
                 "Read the paths to convert from FILE, one a line (- for standard input)")
      ->type_name("FILE");
  app.add_flag("-0,--null", commandLine.nulSeparated,
               "The --files-from list separates its paths with NUL characters");
  app.add_option("--name", commandLine.namePattern,
                 "Output names: {name}, {dir} (the folder below the one walked), {title}, "
                 "{artist}, {album}, {track}, {date}; / makes folders (default {dir}/{name})")
      ->type_name("PATTERN");
  std::string onExist = "overwrite";
  app.add_option("--on-exist", onExist,
                 "When an output exists: overwrite, skip, or number (adds \" (2)\"...) "
                 "(default overwrite)")
      ->check(CLI::IsMember({"overwrite", "skip", "number"}))
      ->type_name("RULE");
  app.add_flag("--resume", commandLine.resume,
               "Convert only the files without a complete output (--on-exist skip)");
  app.add_option("--report", commandLine.reportPath,
                 "Write one JSON line per file to FILE as the run goes on (- for standard "
                 "output); an earlier record there is replaced, any other file is refused")
      ->type_name("FILE");
  std::string shard;
  app.add_option("--shard", shard,
                 "Convert only shard K of N (0 <= K < N) of the files, split by their paths")
      ->type_name("K/N");
  // Not marked as required, because --files-from can supply the paths instead; the check after
  // parsing accepts either.
  app.add_option("files", commandLine.files, "Audio files (or folders, with -r) to convert")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports --help and --version as exceptions too, with exit code 0; their text goes to
    // stdout unchanged.
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    std::ostringstream message;
    // The error text is caught in a string so that it can be escaped before it reaches the
    // terminal. The status CLI11 returns is dropped, as usage errors here end with kExitUsage.
    app.exit(error, std::cout, message);
    PrintUsageError(message.str());
    return kExitUsage;
  }
  // Has to run after the parse, which shows what options were given, and before the checks and
  // copies below, so that values from the file go through them as well.
  if (const int status = ApplySettingsOption(app); status != kExitOk) return status;

  if (commandLine.files.empty() && commandLine.filesFrom.empty()) {
    std::fputs("files is required: name the files to convert, or --files-from\n", stderr);
    return kExitUsage;
  }
  if (!shard.empty()) {
    unsigned k = 0, n = 0;
    char rest = 0;
    // The trailing %c catches anything after N: "1/4" converts two items and passes, "1/4x"
    // converts three and is refused. "4/4" fails because K must stay below N. The character test
    // refuses the blanks and signs that %u would accept, as in "+1/4".
    if (std::sscanf(shard.c_str(), "%u/%u%c", &k, &n, &rest) != 2 || n == 0 || k >= n ||
        shard.find_first_not_of("0123456789/") != std::string::npos) {
      PrintUsageError("--shard: '" + shard + "' is not K/N with 0 <= K < N\n");
      return kExitUsage;
    }
    commandLine.shard = k;
    commandLine.shardCount = n;
  }
  if (commandLine.jobs == 0) {
    std::fputs("--jobs: the number of files converted at once must be 1 or more\n", stderr);
    return kExitUsage;
  }

  ConversionSettings& settings = commandLine.settings;
  settings.MP3CRC = crc;
  settings.MP3Copyright = copyright;
  settings.MP3Original = original;
  settings.MP3Private = priv;
  settings.OGGQuality = quality;
  settings.More.AnyAudioInput = wavOnly ? 0 : 1;
  settings.More.DownmixToStereo = downmix == "stereo" ? 1 : 0;
  // --resume wins over --on-exist: given together with "number", the result is still 1, skip. The
  // other values are 2 for number and 0 for overwrite.
  settings.More.ExistingOutput = commandLine.resume || onExist == "skip" ? 1
                                 : onExist == "number"                   ? 2
                                                                         : 0;
  // Only the chosen format's rate is checked and stored; with ogg, --bitrate is not looked at.
  if (format == "mp3" || format == "wma") {
    const bool mp3 = format == "mp3";
    const std::span<const unsigned> rates =
        mp3 ? std::span<const unsigned>(MP3BitrateValues) : WMABitrateValues;
    if (bitrate == 0) bitrate = mp3 ? mp3Default : wmaDefault;
    // The position is stored, not the rate: in a table of 32, 40 and 48, a --bitrate of 48 becomes
    // 2. A rate that is not in the table is refused, never rounded to a near one.
    auto found = std::find(rates.begin(), rates.end(), bitrate);
    if (found == rates.end()) {
      std::fprintf(stderr, "--bitrate: %u is not %s bit rate; allowed values: %s\n", bitrate,
                   mp3 ? "an MP3" : "a WMA", JoinNumbers(rates).c_str());
      return kExitUsage;
    }
    (mp3 ? settings.MP3Bitrate : settings.WMABitrate) = static_cast<int>(found - rates.begin());
  }
  settings.More.CopyTags = noTags ? 0 : 1;
  settings.More.ReplayGain = replayGain == "album" ? 2 : replayGain == "track" ? 1 : 0;
  TagPlan& tags = commandLine.tags;
  // The plan is built from settings.More, so CopyTags and ReplayGain must be set before this line.
  // It replaces the whole plan, so the placeholders and the overrides must be set after it.
  tags = TagPlan::FromSettings(settings.More);
  tags.placeholders = false;
  for (const std::string& value : tagValues) {
    // Only the first "=" separates: "COMMENT=a=b" sets COMMENT to "a=b". Without one, the whole
    // text is tried as the key and then refused.
    const std::size_t equals = value.find('=');
    const std::string key =
        CanonicalTagKey(std::string_view(value).substr(0, std::min(equals, value.size())));
    if (equals == std::string::npos || key.empty()) {
      PrintUsageError("--tag: '" + value +
                      "' is not KEY=VALUE with KEY one of TITLE, ARTIST, ALBUM, TRACKNUMBER, DATE, "
                      "GENRE, COMMENT\n");
      return kExitUsage;
    }
    // A key given twice keeps its last value. "TITLE=" stores an empty value, which stands for
    // removing the tag.
    tags.overrides[key] = value.substr(equals + 1);
  }
  settings.OutputFormat = format == "wma"   ? AudioFormat::WMA
                          : format == "ogg" ? AudioFormat::OGG
                                            : AudioFormat::MP3;
  // Last of the checks because it changes the disk: a usage error found above leaves no new folder
  // behind.
  if (!outputDir.empty()) {
    // Made and entered one folder at a time: another user's link in a shared folder on the way
    // is not followed.
    if (std::string problem; !OpenFolderSafely(outputDir, /*create=*/true, problem)) {
      PrintUsageError("--output-dir: '" + outputDir + "' is not a folder and cannot be created (" +
                      problem + ")\n");
      return kExitUsage;
    }
    settings.CustomDir = true;
    settings.OutputDir = outputDir;
  }
  return std::nullopt;
}

}  // namespace sonnetrix
