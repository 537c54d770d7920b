// sonnetrix-cli: converts WAV files with the same header reader, worker and encoder adapters as the
// desktop application. Messages go to stderr as "Caption: text"; nothing ever waits for a user.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/SettingsOption.h"
#include "conversion/ConvertThread.h"
#include "encoders/Wavtomp3.h"
#include "platform/Messages.h"
#include "wave/Waveinf.h"

#ifndef SONNETRIX_VERSION
#define SONNETRIX_VERSION "0"
#endif

using namespace sonnetrix;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

std::atomic<bool> interrupted{false};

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

extern "C" void OnInterrupt(int) {
  interrupted.store(true);
  std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the process at once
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

// Control characters (a name may hold an escape sequence or a newline) as \xNN.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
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

  std::string Shown(const std::string& text) const { return escape_ ? Printable(text) : text; }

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
      line += "  " + std::to_string(percent) + "% " + Printable(path);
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
  ConsoleObserver(Console& console, IncompleteOutputs& incomplete)
      : console_(console), incomplete_(incomplete) {}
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
  void OutputIncomplete(const std::string&, const std::string& outputPath) override {
    incomplete_.Add(outputPath);
  }
  void FileFinished(const std::string& path, bool converted) override {
    // Some failures have no message of their own (a WMA write, for one): name the file anyway,
    // unless Ctrl-C stopped it, which is reported with the outputs it left.
    if (!converted && !currentFileReported && !interrupted.load()) {
      console_.Line(path + ": not converted");
    }
    currentFile.clear();
    console_.FileFinished(path, converted);
  }
  void RunFinished() override {}

 private:
  Console& console_;
  IncompleteOutputs& incomplete_;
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
        sources_(std::make_shared<const SourceSet>(AllFiles(groups_))) {}

  void Run(unsigned jobs) {
    std::vector<std::thread> threads;
    jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(groups_.size())));
    for (unsigned j = 0; j < jobs; ++j) threads.emplace_back([this] { Work(); });
    // The main thread only relays Ctrl-C to the running workers.
    while (finished_.load() < threads.size()) {
      if (interrupted.load()) StopAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  void Work() {
    for (;;) {
      std::size_t index = next_.fetch_add(1);
      if (index >= groups_.size() || interrupted.load()) break;
      ConsoleObserver observer(console_, incomplete_);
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
  const std::shared_ptr<const SourceSet> sources_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> finished_{0};
  std::mutex mutex_;
  std::vector<TConvertThread*> active_;
};

}  // namespace

int main(int argc, char** argv) {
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
    app.exit(error);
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
      std::fprintf(stderr, "--output-dir: '%s' is not a folder and cannot be created\n",
                   outputDir.c_str());
      return kExitUsage;
    }
    settings.CustomDir = true;
    settings.OutputDir = outputDir;
  }

  std::signal(SIGINT, OnInterrupt);
  const bool terminal = isatty(STDERR_FILENO);
  Console console(files.size(), !quiet && terminal, terminal);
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
