/*
 * Spreads a conversion run over several threads without letting two of them write the same output.
 * Files whose outputs are one file on disk are put in one group, and a job takes a whole group at
 * a time, so those files are converted one after another. Jobs draw group indexes from a shared
 * counter under mutex_ and run a fresh TConvertThread for each, while the source set, tagging and
 * folder sweep are shared by the whole run. The last job to leave reports the end. RunProgress
 * separately merges per-worker percentages into one figure.
 */
#include "conversion/WorkerPool.h"

#include <algorithm>
#include <cstdint>
#include <map>

namespace sonnetrix {

namespace {

constexpr unsigned kMaxWorkers = 16;

std::vector<std::string> AllFiles(const std::vector<std::vector<std::string>>& groups) {
  std::vector<std::string> all;
  for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

}  // namespace

OutputGroups GroupByOutputs(const std::vector<std::string>& files,
                            const std::vector<std::string>& outputs) {
  OutputGroups groups;
  std::map<std::string, std::size_t> groupOfOutput;
  for (std::size_t i = 0; i < files.size() && i < outputs.size(); ++i) {
    const std::string& output = outputs[i];
    // The resolved path serves only when no file identity can be had; where one can, two names
    // hard-linked to one file share a key.
    std::string key = ResolvedPath(output);
    if (auto id = FileIdOf(output)) {
      key = "file " + std::to_string(id->device) + ":" + std::to_string(id->inode);
    }
    // The value offered is the index a new group would get; a known key keeps its old one. Outputs
    // a, b, a give groups {0, 2} and {1}.
    auto [it, added] = groupOfOutput.try_emplace(key, groups.files.size());
    if (added) {
      groups.files.emplace_back();
      groups.outputs.emplace_back();
    }
    groups.files[it->second].push_back(files[i]);
    groups.outputs[it->second].push_back(output);
  }
  return groups;
}

std::vector<std::vector<std::string>> GroupByOutput(const std::vector<std::string>& files,
                                                    const ConversionSettings& settings) {
  std::vector<std::string> outputs;
  for (const std::string& file : files) {
    outputs.push_back(TConvertThread::OutputPathFor(file, settings));
  }
  return GroupByOutputs(files, outputs).files;
}

unsigned WorkersFor(int filesAtOnce) {
  // hardware_concurrency may return 0, which the max below turns into one worker; 64 would be cut
  // to 16.
  if (filesAtOnce <= 0) filesAtOnce = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(static_cast<unsigned>(std::max(filesAtOnce, 1)), 1u, kMaxWorkers);
}

// sources_ reads the member groups_, as the parameter is already moved from, so groups_ must be
// declared before sources_ in the class.
WorkerPool::WorkerPool(std::vector<std::vector<std::string>> groups,
                       const ConversionSettings& settings, std::string libraryDir)
    : groups_(std::move(groups)),
      settings_(settings),
      libraryDir_(std::move(libraryDir)),
      sources_(std::make_shared<const SourceSet>(AllFiles(groups_))) {}

WorkerPool::~WorkerPool() {
  // Waits without asking for a stop: unless Terminate came first, this blocks until the remaining
  // groups are done.
  Wait();
}

void WorkerPool::Start(unsigned jobs, ObserverFactory makeObserver, std::function<void()> ended) {
  // Wait leaves the joined threads in the list, so a pool serves one run only.
  if (!threads_.empty()) return;
  makeObserver_ = std::move(makeObserver);
  ended_ = std::move(ended);
  if (!Tagging) {
    std::vector<std::string> outputs;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      for (std::size_t i = 0; i < groups_[g].size(); ++i) {
        outputs.push_back(g < OutputPaths.size() && i < OutputPaths[g].size()
                              ? OutputPaths[g][i]
                              : TConvertThread::OutputPathFor(groups_[g][i], settings_));
      }
    }
    Tagging = std::make_shared<TagRun>(TagPlan::FromSettings(settings_.More),
                                       settings_.OutputFormat, outputs);
  }
  // With 3 groups, 8 jobs become 3. With no groups one job still runs, so that `ended` is called.
  jobs = static_cast<unsigned>(
      std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(groups_.size(), 1)));
  {
    std::lock_guard lock(mutex_);
    // Set before any thread exists; otherwise a quick job could count down from the wrong number.
    running_ = jobs;
  }
  threads_.reserve(jobs);
  for (unsigned job = 0; job < jobs; ++job) threads_.emplace_back([this, job] { Work(job); });
}

void WorkerPool::Terminate() {
  std::lock_guard lock(mutex_);
  terminated_ = true;
  // The pointers are valid here because a job removes its worker under this mutex before
  // destroying it.
  for (TConvertThread* worker : active_) worker->Terminate();
}

void WorkerPool::Wait() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool WorkerPool::StopLocked() const {
  // StopRequested runs with mutex_ held, so a slow one holds up the other jobs.
  return terminated_ || (StopRequested && StopRequested());
}

void WorkerPool::Work(unsigned job) {
  for (;;) {
    std::size_t group = 0;
    {
      std::lock_guard lock(mutex_);
      if (next_ >= groups_.size() || StopLocked()) break;
      group = next_++;
    }
    // Declared before the worker, so it outlives the reference the worker keeps.
    std::unique_ptr<ConvertObserver> observer = makeObserver_(job, group);
    TConvertThread worker(true, *observer);
    worker.InputPaths = groups_[group];
    worker.Settings = settings_;
    worker.LibraryDir = libraryDir_;
    worker.RunSources = sources_;
    if (group < OutputPaths.size()) worker.OutputPaths = OutputPaths[group];
    worker.WholeOutputs = WholeOutputs;
    worker.Tagging = Tagging;
    worker.Sweeps = sweeps_;
    {
      // A stop that came while the worker was being made reaches it before its first file.
      std::lock_guard lock(mutex_);
      if (StopLocked()) worker.Terminate();
      // Registered under the same lock as the check: a Terminate call either came earlier and was
      // seen there, or comes later and finds the worker in active_.
      active_.push_back(&worker);
    }
    worker.Run();  // on this job's thread
    std::lock_guard lock(mutex_);
    active_.erase(std::find(active_.begin(), active_.end(), &worker));
  }
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    last = --running_ == 0;
  }
  // Called on the last job's own thread, with the mutex released; calling Wait from it would make
  // the thread join itself.
  if (last && ended_) ended_();
}

RunProgress::RunProgress(unsigned workers, std::size_t files)
    : current_(std::max(workers, 1u), 0), files_(files) {}

void RunProgress::FileStarted(unsigned worker) {
  if (worker < current_.size()) current_[worker] = 0;
}

void RunProgress::Progress(unsigned worker, int current) {
  // The file bar's range: a last chunk that overshoots the data size reads 100.
  if (worker < current_.size()) current_[worker] = std::clamp(current, 0, 100);
}

void RunProgress::FileFinished(unsigned worker) {
  // Cleared as the file moves into finished_, or it would count twice.
  if (worker < current_.size()) current_[worker] = 0;
  finished_ = std::min(finished_ + 1, files_);
}

int RunProgress::Total() const {
  if (files_ == 0) return 0;
  // With 4 files, one finished and two at 50 and 30, this is (100 + 80) / 4 = 45.
  std::uint64_t done = std::uint64_t{100} * finished_;
  for (int current : current_) done += static_cast<std::uint64_t>(current);
  return static_cast<int>(std::min<std::uint64_t>(done / files_, 100));
}

}  // namespace sonnetrix
