#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "conversion/ConvertThread.h"
#include "conversion/WorkerPool.h"
#include "settings/ConversionSettings.h"
#include "tags/FileTagger.h"

namespace sonnetrix {

// SIGINT, SIGTERM and SIGHUP. The first stops the run: no file is started after it, and the files
// in hand stop after their current chunk; the outputs it leaves are named once the workers have
// stopped. A second one ends the process at once, by that signal, after naming the outputs being
// written (on a `terminal`, over the progress line and with control characters escaped).
void HandleStopSignals(bool terminal);
// Whether a stop signal has come.
bool StopRequested();

// Outputs left half-written, for the list printed after an interrupted run. Thread-safe.
class IncompleteOutputs {
 public:
  void Add(const std::string& path);
  std::vector<std::string> Paths() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

// Converts groups of files with `jobs` workers at once (a WorkerPool), each drawing its progress
// on the console. Files of one group share an output path and go to one worker in their order, so
// two workers never write the same file. A stop signal reaches every running worker.
class JobPool {
 public:
  // `groups` holds the files and their outputs, grouped by output. With `wholeOutputs` every output
  // is written under a temporary name and renamed into place once complete
  // (TConvertThread::WholeOutputs).
  JobPool(OutputGroups groups, const ConversionSettings& settings, bool wholeOutputs,
          const TagPlan& tags, Console& console, IncompleteOutputs& incomplete);

  // Returns when every group is done or the run was stopped. Once per process: the slots it
  // publishes for the signal handler are never freed.
  void Run(unsigned jobs);

  // The run's tagging, shared by every worker: an album spans the groups.
  TagRun& Tagging() { return *pool_.Tagging; }

 private:
  Console& console_;
  IncompleteOutputs& incomplete_;
  WorkerPool pool_;
};

}  // namespace sonnetrix
