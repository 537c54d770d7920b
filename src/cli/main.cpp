// sonnetrix-cli: converts WAV files with the same header reader, worker and encoder adapters as the
// desktop application. Messages go to stderr as "Caption: text"; nothing ever waits for a user.
// The console (Console), the job pool and its stop signals (JobPool) and the options
// (CommandLine) each have a file; this one puts them together.

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/Console.h"
#include "cli/JobPool.h"
#include "conversion/WorkerPool.h"
#include "encoders/Mp3Bitrate.h"
#include "platform/Paths.h"
#include "platform/StandardStreams.h"
#include "wave/Waveinf.h"

using namespace sonnetrix;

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
  const std::vector<std::string>& files = commandLine.files;

  const bool terminal = isatty(STDERR_FILENO);
  HandleStopSignals(terminal);
  Console console(files.size(), !commandLine.quiet && terminal, terminal);
  ScopedMessageService scoped(console);

  // Admission: the same header reader as the desktop list; rejected files are reported and
  // skipped. Files whose outputs are one file go to one worker, in order, so that worker finds
  // the collision (or the repeated source) and no two workers ever write one file.
  std::vector<std::string> admitted;
  for (const std::string& file : files) {
    if (StopRequested()) break;
    WaveInfo info;
    {
      CurrentFile current(file);
      if (!ReadWaveInfo(file, info)) continue;
    }
    if (settings.OutputFormat == AudioFormat::MP3) {
      const unsigned asked = MP3BitrateKbps(settings.MP3Bitrate);
      const unsigned kept = EffectiveMp3Bitrate(static_cast<std::uint32_t>(info.SampleRate), asked);
      if (kept < asked) {
        console.Line(file + ": warning: the bit rate is lowered from " + std::to_string(asked) +
                     " to " + std::to_string(kept) + " kbit/s, the highest at " +
                     std::to_string(static_cast<std::uint32_t>(info.SampleRate)) + " Hz");
      }
    }
    admitted.push_back(file);
  }
  std::vector<std::vector<std::string>> groups = GroupByOutput(admitted, settings);

  IncompleteOutputs incomplete;
  if (!groups.empty()) {
    JobPool(std::move(groups), settings, console, incomplete).Run(commandLine.jobs);
  }
  console.ClearLine();

  if (StopRequested()) {
    std::fputs("Cancelled.\n", stderr);
    for (const std::string& path : incomplete.Paths()) {
      console.Line("Left incomplete: " + path);
    }
  }
  const std::size_t converted = console.Converted();
  if (!commandLine.quiet) {
    std::fprintf(stderr, "%zu of %zu files converted.\n", converted, files.size());
  }
  return converted == files.size() ? kExitOk : kExitFailed;
}
