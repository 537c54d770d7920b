// sonnetrix-cli: converts WAV files with the same header reader, worker and encoder adapters as the
// desktop application. Messages go to stderr as "Caption: text"; nothing ever waits for a user.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/SettingsOption.h"
#include "conversion/ConvertThread.h"
#include "encoders/Wavtomp3.h"
#include "platform/Messages.h"
#include "platform/StandardStreams.h"
#include "wave/Waveinf.h"

#ifndef SONNETRIX_VERSION
#define SONNETRIX_VERSION "0"
#endif

using namespace sonnetrix;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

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

// Whether stderr is a terminal; messages to it are escaped then.
bool stderrIsTerminal = false;

// The input file the calling thread is working on; messages about it are prefixed with its path.
thread_local std::string currentFile;
// Whether a message about that file has been printed.
thread_local bool currentFileReported = false;

class CurrentFile {
 public:
  explicit CurrentFile(const std::string& path) {
    currentFile = path;
    currentFileReported = false;
  }
  ~CurrentFile() { currentFile.clear(); }
  CurrentFile(const CurrentFile&) = delete;
  CurrentFile& operator=(const CurrentFile&) = delete;
};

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

// SIGINT, SIGTERM and SIGHUP. The first stops the run after the chunks in hand; the outputs it
// leaves are named once the workers have stopped. A second one ends the process at once, by that
// signal, after naming the outputs being written.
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

void HandleStopSignals() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// The MP3 bit rate a file gets: the worker keeps 64 kbit/s at most up to 11025 Hz, and the encoder
// library lowers a rate that its MPEG sample rate cannot carry (160 kbit/s at most from 16 to
// 24 kHz, 64 below).
unsigned Mp3BitrateFor(std::uint32_t sampleRate, unsigned kbps) {
  if (sampleRate <= 11025 && kbps > 64) kbps = 64;
  static constexpr std::uint32_t kMpegRates[] = {8000,  11025, 12000, 16000, 22050,
                                                 24000, 32000, 44100, 48000};
  if (std::find(std::begin(kMpegRates), std::end(kMpegRates), sampleRate) == std::end(kMpegRates)) {
    return kbps;  // resampled: the library picks the output rate
  }
  const unsigned highest = sampleRate >= 32000 ? 320 : sampleRate >= 16000 ? 160 : 64;
  return std::min(kbps, highest);
}

std::string JoinNumbers(const std::vector<unsigned>& values) {
  std::string text;
  for (unsigned v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
  return text;
}

// A usage error as a reader sees it: every control character escaped but the line ends. The text
// may quote anything given on the command line or in a settings file.
void PrintUsageError(const std::string& text) {
  std::string shown;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    shown += EscapeControlCharacters(std::string_view(text).substr(start, end - start)) + "\n";
  }
  shown += EscapeControlCharacters(std::string_view(text).substr(start));
  std::fputs(shown.c_str(), stderr);
}

// The terminal: messages, and a progress line redrawn in place when stderr is a terminal.
class Console : public MessageService {
 public:
  Console(std::size_t fileCount, bool showProgress, bool escape)
      : fileCount_(fileCount), showProgress_(showProgress), escape_(escape) {}

  // "<file>: <Caption>: <text>" for a message about the calling thread's current file.
  void ShowMessage(const std::string& text) override { Print(ApplicationTitle(), text); }
  void MessageBox(const std::string& text, const std::string& caption) override {
    Print(caption, text);
  }
  void ShowException(const std::string& text) override { Print(ApplicationTitle(), text); }
  // A line of its own ("<file>: warning: ..." and the like).
  void Line(const std::string& text) { Lines({text}); }
  // Lines printed together, never split by another thread's.
  void Lines(const std::vector<std::string>& lines) {
    std::lock_guard lock(mutex_);
    EraseLocked();
    for (const std::string& text : lines) std::fprintf(stderr, "%s\n", Shown(text).c_str());
    DrawLocked(true);
  }

  void FileStarted(const std::string& path) {
    std::lock_guard lock(mutex_);
    active_[path] = 0;
    DrawLocked(true);
  }
  void Progress(const std::string& path, int percent) {
    std::lock_guard lock(mutex_);
    active_[path] = percent;
    DrawLocked(false);
  }
  void FileFinished(const std::string& path, bool converted) {
    std::lock_guard lock(mutex_);
    active_.erase(path);
    ++finished_;
    if (!converted) ++failed_;
    DrawLocked(true);
  }
  void ClearLine() {
    std::lock_guard lock(mutex_);
    EraseLocked();
  }
  std::size_t Converted() const {
    std::lock_guard lock(mutex_);
    return finished_ - failed_;
  }

 private:
  // A message's further lines (the path it concerns, the system's reason) follow indented, so no
  // line of it can pass for a message of its own. A last line that only repeats the file named in
  // front is left out.
  void Print(const std::string& caption, std::string text) {
    currentFileReported = !currentFile.empty();
    if (!currentFile.empty() && text.ends_with('\n' + currentFile)) {
      text.resize(text.size() - currentFile.size() - 1);
    }
    std::size_t end = text.find('\n');
    std::vector<std::string> lines = {(currentFile.empty() ? "" : currentFile + ": ") + caption +
                                      ": " + text.substr(0, end)};
    while (end != std::string::npos) {
      const std::size_t start = end + 1;
      end = text.find('\n', start);
      lines.push_back("  " + text.substr(start, end == std::string::npos ? end : end - start));
    }
    Lines(lines);
  }

  std::string Shown(const std::string& text) const {
    return escape_ ? EscapeControlCharacters(text) : text;
  }

  void EraseLocked() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

  void DrawLocked(bool force) {
    if (!showProgress_) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    double done = static_cast<double>(finished_);
    for (const auto& [path, percent] : active_) done += percent / 100.0;
    const int total = fileCount_ ? static_cast<int>(done * 100 / fileCount_) : 100;
    std::string line = "[" + std::to_string(total) + "%] " + std::to_string(finished_) + "/" +
                       std::to_string(fileCount_);
    if (!active_.empty()) {
      const auto& [path, percent] = *active_.begin();
      line += "  " + std::to_string(percent) + "% " + EscapeControlCharacters(path);
    }
    if (line.size() > 160) line = line.substr(0, 157) + "...";
    std::fputs("\r\033[K", stderr);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

  mutable std::mutex mutex_;
  const std::size_t fileCount_;
  const bool showProgress_;
  const bool escape_;
  std::map<std::string, int> active_;
  std::size_t finished_ = 0;
  std::size_t failed_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// Outputs left half-written, for the list printed after an interrupted run.
class IncompleteOutputs {
 public:
  void Add(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

// One worker's notifications, on that worker's thread.
class ConsoleObserver : public ConvertObserver {
 public:
  // `inputs` and `outputs` are the group's paths and their outputs, alike in order; they and `slot`
  // outlive the worker.
  ConsoleObserver(Console& console, IncompleteOutputs& incomplete,
                  const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                  std::atomic<const char*>& slot)
      : console_(console),
        incomplete_(incomplete),
        inputs_(inputs),
        outputs_(outputs),
        slot_(slot) {}
  ~ConsoleObserver() override { slot_.store(nullptr); }
  void FileStarted(const std::string& path) override {
    currentFile = path;
    currentFileReported = false;
    console_.FileStarted(path);
  }
  void ProgressChanged(int current, int) override { console_.Progress(currentFile, current); }
  void DataEndedEarly(const std::string& path, double seconds, double declared) override {
    char text[96];
    std::snprintf(text, sizeof text, ": warning: the data ends after %.1f of %.1f seconds", seconds,
                  declared);
    console_.Line(path + text);
  }
  void OutputBegun(const std::string& path, const std::string&) override {
    const auto at = std::find(inputs_.begin(), inputs_.end(), path);
    if (at != inputs_.end()) slot_.store(outputs_[at - inputs_.begin()].c_str());
  }
  void OutputIncomplete(const std::string&, const std::string& outputPath) override {
    incomplete_.Add(outputPath);
  }
  void FileFinished(const std::string& path, bool converted) override {
    // Some failures have no message of their own (a WMA write, for one): name the file anyway,
    // unless Ctrl-C stopped it, which is reported with the outputs it left.
    if (!converted && !currentFileReported && !interrupted.load()) {
      console_.Line(path + ": not converted");
    }
    slot_.store(nullptr);
    currentFile.clear();
    console_.FileFinished(path, converted);
  }
  void RunFinished() override {}

 private:
  Console& console_;
  IncompleteOutputs& incomplete_;
  const std::vector<std::string>& inputs_;
  const std::vector<std::string>& outputs_;
  std::atomic<const char*>& slot_;
};

// Runs groups of files on `jobs` workers at once. Files of one group share an output path and go
// to one worker in their order, so two workers never write the same file.
class Pool {
 public:
  Pool(std::vector<std::vector<std::string>> groups, const ConversionSettings& settings,
       Console& console, IncompleteOutputs& incomplete)
      : groups_(std::move(groups)),
        settings_(settings),
        console_(console),
        incomplete_(incomplete),
        outputs_(OutputsOf(groups_, settings_)),
        sources_(std::make_shared<const SourceSet>(AllFiles(groups_))) {}

  // Once per process: the slots it publishes for the signal handler are never freed.
  void Run(unsigned jobs) {
    std::vector<std::thread> threads;
    jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(groups_.size())));
    writingSlots = new std::atomic<const char*>[jobs] {};
    writingSlotCount.store(jobs);
    for (unsigned j = 0; j < jobs; ++j) {
      threads.emplace_back([this, slot = &writingSlots[j]] { Work(*slot); });
    }
    // The main thread only relays Ctrl-C to the running workers.
    while (finished_.load() < threads.size()) {
      if (interrupted.load()) StopAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& thread : threads) thread.join();
    writingSlotCount.store(0);
  }

 private:
  void Work(std::atomic<const char*>& slot) {
    for (;;) {
      std::size_t index = next_.fetch_add(1);
      if (index >= groups_.size() || interrupted.load()) break;
      ConsoleObserver observer(console_, incomplete_, groups_[index], outputs_[index], slot);
      TConvertThread worker(true, observer);
      worker.InputPaths = groups_[index];
      worker.Settings = settings_;
      worker.RunSources = sources_;  // no worker may write any source of the whole run
      {
        std::lock_guard lock(mutex_);
        active_.push_back(&worker);
        if (interrupted.load()) worker.Terminate();
      }
      worker.Resume();
      worker.WaitFor();
      std::lock_guard lock(mutex_);
      active_.erase(std::find(active_.begin(), active_.end(), &worker));
    }
    ++finished_;
  }

  static std::vector<std::vector<std::string>> OutputsOf(
      const std::vector<std::vector<std::string>>& groups, const ConversionSettings& settings) {
    std::vector<std::vector<std::string>> outputs;
    for (const auto& group : groups) {
      auto& paths = outputs.emplace_back();
      for (const std::string& file : group) {
        paths.push_back(TConvertThread::OutputPathFor(file, settings));
      }
    }
    return outputs;
  }

  static std::vector<std::string> AllFiles(const std::vector<std::vector<std::string>>& groups) {
    std::vector<std::string> all;
    for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
    return all;
  }

  void StopAll() {
    std::lock_guard lock(mutex_);
    for (TConvertThread* worker : active_) worker->Terminate();
  }

  const std::vector<std::vector<std::string>> groups_;
  const ConversionSettings settings_;
  Console& console_;
  IncompleteOutputs& incomplete_;
  const std::vector<std::vector<std::string>> outputs_;  // alike groups_
  const std::shared_ptr<const SourceSet> sources_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> finished_{0};
  std::mutex mutex_;
  std::vector<TConvertThread*> active_;
};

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

  const std::vector<unsigned> mp3Rates = {32, 64, 96, 128, 192, 256, 320};
  const std::vector<unsigned> wmaRates = {48, 64, 80, 96, 128, 160};

  CLI::App app{"Converts PCM WAV files to MP3, WMA or Ogg Vorbis.", "sonnetrix-cli"};
  app.set_version_flag("--version", [] {
    StderrMessages quietMessages;  // a missing library is reported on stderr, not on stdout
    ScopedMessageService scoped(quietMessages);
    return std::string("sonnetrix-cli " SONNETRIX_VERSION " (") + WavToMp3().GetVersionText() + ")";
  });
  std::string format = "mp3";
  unsigned bitrate = 0;
  int quality = 4;
  bool crc = false, copyright = false, original = false, priv = false, quiet = false;
  std::string outputDir;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> files;

  app.add_option("-f,--format", format, "Output format: mp3, wma or ogg (default mp3)")
      ->check(CLI::IsMember({"mp3", "wma", "ogg"}))
      ->type_name("FORMAT");
  app.add_option("-b,--bitrate", bitrate,
                 "Bit rate in kbit/s. MP3: " + JoinNumbers(mp3Rates) +
                     " (default 128); WMA: " + JoinNumbers(wmaRates) + " (default 96)")
      ->type_name("KBPS");
  app.add_option("-q,--quality", quality, "Ogg Vorbis quality level 1..10 (default 4)")
      ->check(CLI::Range(1, 10))
      ->type_name("LEVEL");
  app.add_flag("--crc", crc, "MP3: protect frames with a CRC");
  app.add_flag("--copyright", copyright, "MP3: set the copyright flag");
  app.add_flag("--original", original, "MP3: set the original flag");
  app.add_flag("--private", priv, "MP3: set the private flag");
  app.add_option("-o,--output-dir", outputDir,
                 "Write every output file into DIR (default: beside each source)")
      ->type_name("DIR");
  app.add_option("-j,--jobs", jobs, "Files converted at once (default: the number of cores)")
      ->type_name("N");
  app.add_flag("--quiet", quiet, "No progress line and no summary");
  app.add_option("--settings",
                 "Take the format, bit rates, quality, MP3 flags and output folder from a "
                 "Sonnetrix.ini file; options given here override it")
      ->check(CLI::ExistingFile)
      ->type_name("INI");
  app.add_option("files", files, "WAV files to convert")->required()->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    std::ostringstream message;
    app.exit(error, std::cout, message);
    PrintUsageError(message.str());
    return kExitUsage;
  }
  if (const int status = ApplySettingsOption(app); status != kExitOk) return status;

  if (jobs == 0) {
    std::fputs("--jobs: the number of files converted at once must be 1 or more\n", stderr);
    return kExitUsage;
  }

  ConversionSettings settings;
  settings.MP3CRC = crc;
  settings.MP3Copyright = copyright;
  settings.MP3Original = original;
  settings.MP3Private = priv;
  settings.OGGQuality = quality;
  if (format == "mp3" || format == "wma") {
    const bool mp3 = format == "mp3";
    const auto& rates = mp3 ? mp3Rates : wmaRates;
    if (bitrate == 0) bitrate = mp3 ? 128 : 96;
    auto found = std::find(rates.begin(), rates.end(), bitrate);
    if (found == rates.end()) {
      std::fprintf(stderr, "--bitrate: %u is not %s bit rate; allowed values: %s\n", bitrate,
                   mp3 ? "an MP3" : "a WMA", JoinNumbers(rates).c_str());
      return kExitUsage;
    }
    (mp3 ? settings.MP3Bitrate : settings.WMABitrate) = static_cast<int>(found - rates.begin());
  }
  settings.OutputFormat = format == "wma"   ? AudioFormat::WMA
                          : format == "ogg" ? AudioFormat::OGG
                                            : AudioFormat::MP3;
  if (!outputDir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(outputDir, error);
    if (!std::filesystem::is_directory(outputDir, error)) {
      PrintUsageError("--output-dir: '" + outputDir + "' is not a folder and cannot be created\n");
      return kExitUsage;
    }
    settings.CustomDir = true;
    settings.OutputDir = outputDir;
  }

  stderrIsTerminal = isatty(STDERR_FILENO);
  HandleStopSignals();
  Console console(files.size(), !quiet && stderrIsTerminal, stderrIsTerminal);
  ScopedMessageService scoped(console);

  // Admission: the same header reader as the desktop list; rejected files are reported and
  // skipped. Files whose outputs are one file go to one worker, in order, so that worker finds
  // the collision (or the repeated source) and no two workers ever write one file.
  std::vector<std::vector<std::string>> groups;
  std::map<std::string, std::size_t> groupOfOutput;
  for (const std::string& file : files) {
    if (interrupted.load()) break;
    WaveInfo info;
    {
      CurrentFile current(file);
      if (!ReadWaveInfo(file, info)) continue;
    }
    if (settings.OutputFormat == AudioFormat::MP3) {
      const unsigned asked = MP3BitrateKbps(settings.MP3Bitrate);
      const unsigned kept = Mp3BitrateFor(static_cast<std::uint32_t>(info.SampleRate), asked);
      if (kept < asked) {
        console.Line(file + ": warning: the bit rate is lowered from " + std::to_string(asked) +
                     " to " + std::to_string(kept) + " kbit/s, the highest at " +
                     std::to_string(static_cast<std::uint32_t>(info.SampleRate)) + " Hz");
      }
    }
    const std::string output = TConvertThread::OutputPathFor(file, settings);
    std::string key = ResolvedPath(output);
    if (auto id = FileIdOf(output)) {
      key = "file " + std::to_string(id->device) + ":" + std::to_string(id->inode);
    }
    auto [it, added] = groupOfOutput.try_emplace(key, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(file);
  }

  IncompleteOutputs incomplete;
  if (!groups.empty()) Pool(std::move(groups), settings, console, incomplete).Run(jobs);
  console.ClearLine();

  if (interrupted.load()) {
    std::fputs("Cancelled.\n", stderr);
    for (const std::string& path : incomplete.Paths()) {
      console.Line("Left incomplete: " + path);
    }
  }
  const std::size_t converted = console.Converted();
  if (!quiet) {
    std::fprintf(stderr, "%zu of %zu files converted.\n", converted, files.size());
  }
  return converted == files.size() ? kExitOk : kExitFailed;
}
