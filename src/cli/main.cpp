// sonnetrix-cli: converts audio files with the same header reader, worker and encoder adapters as
// the desktop application. Messages go to stderr as "Caption: text"; nothing ever waits for a
// user. The console (Console), the job pool and its stop signals (JobPool), the options
// (CommandLine), the sources and their output names (Sources) and the run's record (Report) each
// have a file; this one puts them together.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/Console.h"
#include "cli/JobPool.h"
#include "cli/Report.h"
#include "cli/Sources.h"
#include "conversion/ConvertThread.h"
#include "conversion/WorkerPool.h"
#include "encoders/Mp3Bitrate.h"
#include "input/SoundFileSource.h"
#include "platform/Paths.h"
#include "platform/SafeFolders.h"
#include "platform/StandardStreams.h"
#include "tags/SourceTags.h"

using namespace sonnetrix;

namespace {

// The tag values a name pattern asks for, with the --tag values over the source's own; nothing is
// read when the pattern names no tag.
NameFields FieldsFor(const std::string& source, const std::string& pattern, const TagPlan& tags) {
  NameFields fields;
  static constexpr const char* kTagFields[] = {"{title}", "{artist}", "{album}", "{track}",
                                               "{date}"};
  if (std::none_of(std::begin(kTagFields), std::end(kTagFields),
                   [&](const char* field) { return pattern.find(field) != std::string::npos; })) {
    return fields;
  }
  TagFields read = ReadSourceTags(source);
  for (const auto& [key, value] : tags.overrides) read[key] = value;
  fields.title = read["TITLE"];
  fields.artist = read["ARTIST"];
  fields.album = read["ALBUM"];
  fields.track = read["TRACKNUMBER"];
  fields.date = read["DATE"];
  return fields;
}

const char* FormatName(AudioFormat format) {
  return format == AudioFormat::WMA ? "wma" : format == AudioFormat::OGG ? "ogg" : "mp3";
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file. Also: a reader of stderr or stdout that has gone makes writes
  // to it fail, and the run goes on with its outputs.
  if (!PrepareStandardStreams()) return kExitFailed;
  // A file-size limit must make a write fail (and be reported), not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Workers allocate a few buffers per file: one heap serves them all, where an arena per thread
  // would cost each thread its own resident pages.
  mallopt(M_ARENA_MAX, 1);

  CommandLine commandLine;
  if (const auto status = ParseCommandLine(argc, argv, commandLine)) return *status;
  const ConversionSettings& settings = commandLine.settings;
  const bool terminal = isatty(STDERR_FILENO);

  std::vector<std::string> problems;
  std::vector<Source> sources =
      CollectSources({commandLine.files, commandLine.filesFrom, commandLine.nulSeparated,
                      commandLine.recursive, settings.More.AnyAudioInput == 0},
                     problems);
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "%s\n", (terminal ? EscapeControlCharacters(problem) : problem).c_str());
  }

  // The record never replaces a source, those of other shards included.
  RunReport report;
  if (!commandLine.reportPath.empty()) {
    std::vector<std::string> paths;
    for (const Source& source : sources) paths.push_back(source.path);
    if (const std::string problem = report.Open(commandLine.reportPath, paths); !problem.empty()) {
      std::fprintf(stderr, "--report: %s: %s\n",
                   EscapeControlCharacters(commandLine.reportPath).c_str(),
                   EscapeControlCharacters(problem).c_str());
      return kExitUsage;
    }
  }
  if (commandLine.shardCount > 1) {
    std::erase_if(sources, [&](const Source& source) {
      return !InShard(source.path, commandLine.shard, commandLine.shardCount);
    });
  }

  HandleStopSignals(terminal);
  Console console(sources.size(), !commandLine.quiet && terminal, terminal);
  ScopedMessageService scoped(console);
  if (report.IsOpen()) console.SetReport(&report, FormatName(settings.OutputFormat));

  // Admission: the same header readers as the desktop list (the classic one alone with
  // --wav-only); rejected files are reported and skipped. Files whose outputs are one file go to
  // one worker, in order, so that worker finds the collision (or the repeated source) and no two
  // workers ever write one file.
  const std::string extension = std::string(".") + FormatName(settings.OutputFormat);
  const std::string outputDir = settings.CustomDir ? settings.OutputDir : std::string();
  std::vector<std::string> admittedFiles, admittedOutputs;
  for (const Source& source : sources) {
    if (StopRequested()) break;
    const std::string& file = source.path;
    const std::string output = PatternOutputPath(
        source, commandLine.namePattern, FieldsFor(file, commandLine.namePattern, commandLine.tags),
        outputDir, extension);
    console.OutputNamed(file, output);
    AdmittedFile admitted;
    {
      CurrentFile current(file);
      if (!AdmitAudioFile(file, settings.More.AnyAudioInput != 0, admitted)) {
        console.NotConverted(file, "");
        continue;
      }
    }
    const std::uint32_t sampleRate = admitted.sampleRate;
    if (settings.OutputFormat == AudioFormat::MP3) {
      const unsigned asked = MP3BitrateKbps(settings.MP3Bitrate);
      const unsigned kept = EffectiveMp3Bitrate(sampleRate, asked);
      if (kept < asked) {
        console.Line(file + ": warning: the bit rate is lowered from " + std::to_string(asked) +
                     " to " + std::to_string(kept) + " kbit/s, the highest at " +
                     std::to_string(sampleRate) + " Hz");
      }
    }
    if (report.IsRecordFile(output)) {
      CurrentFile current(file);
      console.MessageBox("The output '" + output + "' is the --report file", "Error");
      console.NotConverted(file, "");
      continue;
    }
    // Folders of the name pattern (and of a walked tree) appear as they are needed, made and
    // entered one at a time: another user's link in a shared folder on the way is not followed.
    if (const std::string folder = ExtractFilePath(output); !folder.empty()) {
      std::string problem;
      if (!OpenFolderSafely(folder, /*create=*/true, problem)) {
        CurrentFile current(file);
        console.MessageBox("Could not create the folder '" + folder + "': " + problem, "Error");
        console.NotConverted(file, "");
        continue;
      }
    }
    admittedFiles.push_back(file);
    admittedOutputs.push_back(output);
  }
  OutputGroups groups = GroupByOutputs(admittedFiles, admittedOutputs);

  IncompleteOutputs incomplete;
  if (!groups.files.empty()) {
    // Every output is whole or absent: written under a temporary name, renamed once complete.
    JobPool(std::move(groups), settings, /*wholeOutputs=*/true, commandLine.tags, console,
            incomplete)
        .Run(commandLine.jobs);
  }
  // Sources a stop kept from starting still get their line in the record.
  for (const Source& source : sources) {
    if (!console.Done(source.path)) {
      console.NotConverted(source.path, "not started: the run was stopped");
    }
  }
  console.ClearLine();

  if (StopRequested()) {
    std::fputs("Cancelled.\n", stderr);
    for (const std::string& path : incomplete.Paths()) {
      console.Line("Left incomplete: " + path);
    }
  }
  const std::size_t converted = console.Converted();
  const std::size_t skipped = console.Skipped();
  if (!commandLine.quiet) {
    if (skipped > 0) {
      std::fprintf(stderr, "%zu of %zu files converted, %zu skipped (their outputs exist).\n",
                   converted, sources.size(), skipped);
    } else {
      std::fprintf(stderr, "%zu of %zu files converted.\n", converted, sources.size());
    }
  }
  if (report.Failed()) std::fputs("--report: the record could not be written in full\n", stderr);
  const bool reportLost = !report.StillInPlace();
  if (reportLost) {
    std::fprintf(stderr, "--report: %s was removed or replaced during the run\n",
                 EscapeControlCharacters(commandLine.reportPath).c_str());
  }
  const bool ok =
      problems.empty() && converted + skipped == sources.size() && !report.Failed() && !reportLost;
  return ok ? kExitOk : kExitFailed;
}
