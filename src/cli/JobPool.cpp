#include "cli/JobPool.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace sonnetrix {

namespace {

// Set by the first SIGINT, SIGTERM or SIGHUP: no file is started after it, and the files in hand
// stop after their current chunk.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The outputs being written at this moment, one slot per worker, for a signal handler to name when
// a second signal ends the process at once. A worker copies the name it begins into the buffer the
// handler is not pointed at, then points it there: the handler reads a name no one is writing,
// unless the worker begins two more files while the handler runs (which then ends the process).
// The slots are never freed.
struct WritingSlot {
  std::atomic<const char*> path{nullptr};
  char names[2][PATH_MAX + 1] = {};
  int next = 0;  // the buffer the worker fills next; worker only

  void Begin(const std::string& name) {
    const std::size_t size = std::min<std::size_t>(name.size(), PATH_MAX);
    std::memcpy(names[next], name.data(), size);
    names[next][size] = '\0';
    path.store(names[next]);
    next ^= 1;
  }
};
WritingSlot* writingSlots = nullptr;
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
    const char* path = writingSlots[i].path.load();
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
  // `slot` outlives the worker.
  ConsoleObserver(Console& console, IncompleteOutputs& incomplete, WritingSlot& slot)
      : console_(console), incomplete_(incomplete), slot_(slot) {}
  ~ConsoleObserver() override { slot_.path.store(nullptr); }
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
  // The slot names what is being written: the temporary name of a whole output, else the output.
  void OutputBegun(const std::string&, const std::string& writing) override {
    slot_.Begin(writing);
  }
  void OutputIncomplete(const std::string&, const std::string& outputPath) override {
    incomplete_.Add(outputPath);
  }
  void OutputPlaced(const std::string& path, const std::string& outputPath) override {
    console_.OutputNamed(path, outputPath);
  }
  void OutputReplacedAnother(const std::string& path, const std::string& outputPath) override {
    console_.Warning(path, "the output '" + outputPath + "' appeared meanwhile and is replaced");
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
    slot_.path.store(nullptr);
    CurrentFile::End();
    console_.FileFinished(path, converted);
  }
  void RunFinished() override {}

 private:
  Console& console_;
  IncompleteOutputs& incomplete_;
  WritingSlot& slot_;
};

}  // namespace

JobPool::JobPool(OutputGroups groups, const ConversionSettings& settings, bool wholeOutputs,
                 const TagPlan& tags, Console& console, IncompleteOutputs& incomplete)
    : console_(console), incomplete_(incomplete), pool_(std::move(groups.files), settings) {
  std::vector<std::string> all;
  for (const auto& group : groups.outputs) all.insert(all.end(), group.begin(), group.end());
  pool_.OutputPaths = std::move(groups.outputs);
  pool_.WholeOutputs = wholeOutputs;
  // One tagging for the whole run, so that an album spans the groups.
  pool_.Tagging = std::make_shared<TagRun>(tags, settings.OutputFormat, all);
}

void JobPool::Run(unsigned jobs) {
  // No group starts once Ctrl-C has come, even before the loop below relays it.
  pool_.StopRequested = [] { return interrupted.load(); };
  jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(pool_.Groups().size())));
  writingSlots = new WritingSlot[jobs];
  writingSlotCount.store(jobs);
  // The last job to end says so at once; the signal handler cannot, so Ctrl-C is looked for
  // every 50 ms meanwhile.
  std::mutex mutex;
  std::condition_variable endedChanged;
  bool ended = false;
  pool_.Start(
      jobs,
      [this](unsigned job, std::size_t) {
        return std::make_unique<ConsoleObserver>(console_, incomplete_, writingSlots[job]);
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
