#include "cli/JobPool.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "conversion/OutputPlacement.h"

namespace sonnetrix {

namespace {

// Set by the first SIGINT, SIGTERM or SIGHUP: no file is started after it, and the files in hand
// stop after their current chunk.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The outputs being written at this moment, one slot per worker, for a signal handler to name when
// a second signal ends the process at once. A slot points into the pool's list of outputs, which
// outlives every worker; the slots themselves are never freed.
std::atomic<const char*>* writingSlots = nullptr;
std::atomic<std::size_t> writingSlotCount{0};
static_assert(std::atomic<const char*>::is_always_lock_free);

// Whether stderr is a terminal: the handler then erases the progress line and escapes control
// characters in the paths it names.
bool stderrIsTerminal = false;

// Async-signal-safe: writes `size` bytes to stderr, giving up on an error.
void WriteToStderr(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDERR_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Async-signal-safe: "Left incomplete: <path>" for every output a worker is writing.
void NameOutputsBeingWritten() {
  const std::size_t count = writingSlotCount.load();
  bool erased = false;
  for (std::size_t i = 0; i < count; ++i) {
    const char* path = writingSlots[i].load();
    if (!path) continue;
    if (stderrIsTerminal && !erased) WriteToStderr("\r\033[K", 4);  // the progress line
    erased = true;
    char line[256];
    std::size_t used = 0;
    const auto put = [&](char c) {
      if (used == sizeof line) {
        WriteToStderr(line, used);
        used = 0;
      }
      line[used++] = c;
    };
    for (const char* c = "Left incomplete: "; *c; ++c) put(*c);
    for (; *path; ++path) {
      const auto byte = static_cast<unsigned char>(*path);
      if (stderrIsTerminal && (byte < 0x20 || byte == 0x7F)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (char c : {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]}) put(c);
      } else {
        put(*path);
      }
    }
    put('\n');
    WriteToStderr(line, used);
  }
}

extern "C" void OnStopSignal(int signal) {
  const int savedErrno = errno;
  if (!interrupted.exchange(true)) {
    errno = savedErrno;
    return;
  }
  NameOutputsBeingWritten();
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  raise(signal);  // delivered once this handler returns
  errno = savedErrno;
}

}  // namespace

void HandleStopSignals(bool terminal) {
  stderrIsTerminal = terminal;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool StopRequested() {
  return interrupted.load();
}

void IncompleteOutputs::Add(const std::string& path) {
  std::lock_guard lock(mutex_);
  paths_.push_back(path);
}

std::vector<std::string> IncompleteOutputs::Paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

namespace {

// One worker's notifications, on that worker's thread.
class ConsoleObserver : public ConvertObserver {
 public:
  // `inputs`, `outputs` and `temporaries` are the group's paths, their outputs and the outputs'
  // temporary names, alike in order; they and `slot` outlive the worker.
  ConsoleObserver(Console& console, IncompleteOutputs& incomplete,
                  const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                  const std::vector<std::string>& temporaries, std::atomic<const char*>& slot)
      : console_(console),
        incomplete_(incomplete),
        inputs_(inputs),
        outputs_(outputs),
        temporaries_(temporaries),
        slot_(slot) {}
  ~ConsoleObserver() override { slot_.store(nullptr); }
  void FileStarted(const std::string& path) override {
    CurrentFile::Begin(path);
    console_.FileStarted(path);
  }
  void ProgressChanged(int current, int) override {
    console_.Progress(CurrentFile::Path(), current);
  }
  void DataEndedEarly(const std::string& path, double seconds, double declared) override {
    char text[96];
    std::snprintf(text, sizeof text, "the data ends after %.1f of %.1f seconds", seconds, declared);
    console_.Warning(path, text);
  }
  void FramesDamaged(const std::string& path, std::uint64_t count, double seconds,
                     double declared) override {
    char read[64];
    if (declared >= 0) {
      std::snprintf(read, sizeof read, "%.2f of %.2f seconds", seconds, declared);
    } else {
      std::snprintf(read, sizeof read, "%.2f seconds", seconds);
    }
    console_.Warning(path, std::to_string(count) +
                               (count == 1 ? " damaged frame was" : " damaged frames were") +
                               " skipped; " + read + " of sound could be read");
  }
  void SamplesClipped(const std::string& path, std::uint64_t count) override {
    console_.Warning(path, std::to_string(count) + (count == 1 ? " sample was" : " samples were") +
                               " beyond full scale and clipped");
  }
  // The slot names what is being written, from lists that outlive the worker: the temporary name
  // when it is the one foreseen, else the output (written in place, or through a link).
  void OutputBegun(const std::string& path, const std::string& writing) override {
    const auto at = std::find(inputs_.begin(), inputs_.end(), path);
    if (at == inputs_.end()) return;
    const std::size_t i = static_cast<std::size_t>(at - inputs_.begin());
    slot_.store(i < temporaries_.size() && temporaries_[i] == writing ? temporaries_[i].c_str()
                                                                      : outputs_[i].c_str());
  }
  void OutputIncomplete(const std::string&, const std::string& outputPath) override {
    incomplete_.Add(outputPath);
  }
  void FileSkipped(const std::string& path, const std::string&) override {
    console_.FileSkipped(path);
  }
  void FileFinished(const std::string& path, bool converted) override {
    // Some failures have no message of their own (a WMA write, for one): name the file anyway,
    // unless Ctrl-C stopped it, which is reported with the outputs it left.
    if (!converted && !CurrentFile::Reported() && !interrupted.load()) {
      console_.Line(path + ": not converted");
    }
    slot_.store(nullptr);
    CurrentFile::End();
    console_.FileFinished(path, converted);
  }
  void RunFinished() override {}

 private:
  Console& console_;
  IncompleteOutputs& incomplete_;
  const std::vector<std::string>& inputs_;
  const std::vector<std::string>& outputs_;
  const std::vector<std::string>& temporaries_;
  std::atomic<const char*>& slot_;
};

const std::vector<std::string> kNone;

std::vector<std::vector<std::string>> TemporaryNames(
    const std::vector<std::vector<std::string>>& outputs) {
  std::vector<std::vector<std::string>> names;
  for (const auto& group : outputs) {
    auto& paths = names.emplace_back();
    for (const std::string& output : group) paths.push_back(TemporaryNameFor(output));
  }
  return names;
}

}  // namespace

JobPool::JobPool(OutputGroups groups, const ConversionSettings& settings, bool wholeOutputs,
                 const TagPlan& tags, Console& console, IncompleteOutputs& incomplete)
    : console_(console),
      incomplete_(incomplete),
      pool_(std::move(groups.files), settings),
      outputs_(std::move(groups.outputs)),
      temporaries_(wholeOutputs ? TemporaryNames(outputs_) : decltype(temporaries_){}) {
  pool_.OutputPaths = outputs_;
  pool_.WholeOutputs = wholeOutputs;
  std::vector<std::string> all;
  for (const auto& group : outputs_) all.insert(all.end(), group.begin(), group.end());
  // One tagging for the whole run, so that an album spans the groups.
  pool_.Tagging = std::make_shared<TagRun>(tags, settings.OutputFormat, all);
}

void JobPool::Run(unsigned jobs) {
  // No group starts once Ctrl-C has come, even before the loop below relays it.
  pool_.StopRequested = [] { return interrupted.load(); };
  jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(pool_.Groups().size())));
  writingSlots = new std::atomic<const char*>[jobs] {};
  writingSlotCount.store(jobs);
  // The last job to end says so at once; the signal handler cannot, so Ctrl-C is looked for
  // every 50 ms meanwhile.
  std::mutex mutex;
  std::condition_variable endedChanged;
  bool ended = false;
  pool_.Start(
      jobs,
      [this](unsigned job, std::size_t group) {
        return std::make_unique<ConsoleObserver>(
            console_, incomplete_, pool_.Groups()[group], outputs_[group],
            temporaries_.empty() ? kNone : temporaries_[group], writingSlots[job]);
      },
      [&] {
        // Notified under the lock: once it is released, this thread touches nothing of Run's.
        std::lock_guard lock(mutex);
        ended = true;
        endedChanged.notify_all();
      });
  // The main thread only relays Ctrl-C to the running workers.
  std::unique_lock lock(mutex);
  while (!ended) {
    if (interrupted.load()) {
      lock.unlock();
      pool_.Terminate();
      lock.lock();
    }
    endedChanged.wait_for(lock, std::chrono::milliseconds(50), [&] { return ended; });
  }
  lock.unlock();
  pool_.Wait();
  writingSlotCount.store(0);
}

}  // namespace sonnetrix
