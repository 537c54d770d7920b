#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings/ConversionSettings.h"
#include "tags/FileTagger.h"

namespace sonnetrix {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a file was not converted, or nothing could start
inline constexpr int kExitUsage = 2;

// What the command line asks for, checked.
struct CommandLine {
  ConversionSettings settings;
  TagPlan tags;       // copied tags, --tag values, ReplayGain; never the Ogg placeholders
  unsigned jobs = 1;  // files converted at once, 1 or more
  bool quiet = false;
  std::vector<std::string> files;  // as given: files and folders
  std::string filesFrom;           // --files-from: a list of paths, "-" for standard input
  bool nulSeparated = false;       // -0: the list's paths end in NUL, not line ends
  bool recursive = false;
  std::string namePattern = "{dir}/{name}";
  bool resume = false;  // skip complete outputs; with whole outputs, a killed run resumes
  std::string reportPath;
  unsigned shard = 0, shardCount = 1;  // --shard K/N
};

// Parses the arguments, a --settings file standing in for the options not given, and checks
// them; an output folder given is created. Returns the exit status when the process ends here
// (--help or --version printed, or a usage error reported on stderr); otherwise nothing, with
// `commandLine` filled. The values offered for --bitrate and --quality, and the defaults, are the
// settings record's (ConversionSettings.h).
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& commandLine);

}  // namespace sonnetrix
