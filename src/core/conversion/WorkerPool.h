#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conversion/ConvertThread.h"
#include "conversion/OutputPlacement.h"
#include "platform/Paths.h"
#include "settings/ConversionSettings.h"
#include "tags/FileTagger.h"

namespace sonnetrix {

// Splits a run's files into groups whose outputs are one file (the same file when it exists, else
// the same resolved path), in the order of each group's first file. One worker converts a whole
// group in order, so that worker finds the collision (or the repeated source) and no two workers
// ever write one file.
std::vector<std::vector<std::string>> GroupByOutput(const std::vector<std::string>& files,
                                                    const ConversionSettings& settings);
// The same for files whose outputs are given (alike `files`), with the outputs grouped alike.
struct OutputGroups {
  std::vector<std::vector<std::string>> files;
  std::vector<std::vector<std::string>> outputs;
};
OutputGroups GroupByOutputs(const std::vector<std::string>& files,
                            const std::vector<std::string>& outputs);

// The workers for a FilesAtOnce setting: 0 is one per core, and the result is 1 to 16.
unsigned WorkersFor(int filesAtOnce);

// Converts groups of files with several workers at once: each job is a thread that takes the next
// group of the list, in order, and converts it with a TConvertThread of its own on that thread. All
// workers share the run's SourceSet, so none writes any source of the whole run.
//
// Start once; Terminate from any thread. The destructor waits for the jobs, so the owner must not
// destroy the pool on a thread whose work a worker may be waiting for (the GUI thread while a
// worker shows a message): do it after `ended` has run.
class WorkerPool {
 public:
  // Makes the observer of the worker that job `job` (0 to Jobs() - 1) runs for group `group`.
  // Called on that job's thread; the observer is destroyed there after the worker's RunFinished.
  using ObserverFactory =
      std::function<std::unique_ptr<ConvertObserver>(unsigned job, std::size_t group)>;

  WorkerPool(std::vector<std::vector<std::string>> groups, const ConversionSettings& settings,
             std::string libraryDir = ExeDir());
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Looked at before each group is handed out and as its worker begins: true starts no further
  // file (Terminate still stops the files in hand). For a flag that a signal handler sets; set
  // before Start.
  std::function<bool()> StopRequested;

  // Each file's output, alike the groups (the CLI's name patterns); empty means OutputPathFor.
  // Set before Start.
  std::vector<std::vector<std::string>> OutputPaths;
  // TConvertThread::WholeOutputs for every worker. Set before Start.
  bool WholeOutputs = false;
  // The tagging every worker shares, so that an album spans groups; made from the settings at
  // Start when none is set.
  std::shared_ptr<TagRun> Tagging;

  // Starts min(jobs, groups) jobs, at least one. `ended` runs once, on the thread of the last job
  // to end, after every worker has sent its RunFinished; it may be empty.
  void Start(unsigned jobs, ObserverFactory makeObserver, std::function<void()> ended);
  // No group starts after this, and every worker in hand stops after its current chunk.
  void Terminate();
  // Blocks until every job thread has ended.
  void Wait();

  const std::vector<std::vector<std::string>>& Groups() const { return groups_; }
  // The jobs Start started (0 before it).
  unsigned Jobs() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void Work(unsigned job);
  bool StopLocked() const;  // with mutex_ held

  const std::vector<std::vector<std::string>> groups_;
  const ConversionSettings settings_;
  const std::string libraryDir_;
  const std::shared_ptr<const SourceSet> sources_;
  // Leftover temporary files are looked for once per folder in the whole run.
  const std::shared_ptr<TemporarySweep> sweeps_ = std::make_shared<TemporarySweep>();
  ObserverFactory makeObserver_;
  std::function<void()> ended_;
  std::vector<std::thread> threads_;

  mutable std::mutex mutex_;  // guards what follows
  bool terminated_ = false;
  std::size_t next_ = 0;                 // the next group to hand out
  unsigned running_ = 0;                 // jobs not yet ended
  std::vector<TConvertThread*> active_;  // the workers converting now
};

// The whole run's percentage while several workers convert at once, in the units of
// TConvertThread::TotalPercent: every file weighs the same, a finished file (converted or not)
// counts whole and a file in hand its current percentage. Integer arithmetic: the figure never goes
// back while files progress and finish, and reads exactly 100 once every file has finished.
// Not thread-safe: one thread applies the notifications, in order.
class RunProgress {
 public:
  RunProgress() = default;
  RunProgress(unsigned workers, std::size_t files);

  void FileStarted(unsigned worker);
  void Progress(unsigned worker, int current);
  void FileFinished(unsigned worker);
  int Total() const;

 private:
  std::vector<int> current_;  // per worker: the percentage of its file in hand, 0 when idle
  std::size_t files_ = 0;
  std::size_t finished_ = 0;
};

}  // namespace sonnetrix
