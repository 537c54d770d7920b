#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "conversion/ConvertThread.h"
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

// Converts groups of files with `jobs` workers at once, each job on a thread of its own running
// one TConvertThread per group on that thread. Files of one group share an output path and go to
// one worker in their order, so two workers never write the same file. A stop signal reaches every
// running worker.
class JobPool {
 public:
  // `outputs` holds each file's output, alike `groups`. With `wholeOutputs` every output is written
  // under a temporary name and renamed into place once complete (TConvertThread::WholeOutputs).
  JobPool(std::vector<std::vector<std::string>> groups,
          std::vector<std::vector<std::string>> outputs, const ConversionSettings& settings,
          bool wholeOutputs, const TagPlan& tags, Console& console, IncompleteOutputs& incomplete);

  // Returns when every group is done or the run was stopped. Once per process: the slots it
  // publishes for the signal handler are never freed.
  void Run(unsigned jobs);

 private:
  void Work(std::atomic<const char*>& slot);
  void StopAll();

  const std::vector<std::vector<std::string>> groups_;
  const ConversionSettings settings_;
  Console& console_;
  IncompleteOutputs& incomplete_;
  const std::vector<std::vector<std::string>> outputs_;  // alike groups_
  const bool wholeOutputs_;
  // The outputs' temporary names with wholeOutputs_ (alike groups_), for a second stop signal to
  // name; empty without.
  const std::vector<std::vector<std::string>> temporaries_;
  const std::shared_ptr<const SourceSet> sources_;
  const std::shared_ptr<TagRun> tagging_;  // one for every worker: albums span groups
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> finished_{0};
  std::mutex mutex_;
  std::vector<TConvertThread*> active_;
};

}  // namespace sonnetrix
