#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Paths.h"
#include "settings/ConversionSettings.h"

namespace sonnetrix {

class TagRun;
class TemporarySweep;

// Receives a run's notifications. Every call comes from the worker thread, in order; the worker
// does not wait for the observer to apply them beyond the call itself, so an observer that touches
// windows must post them to its own thread.
class ConvertObserver {
 public:
  virtual ~ConvertObserver() = default;
  // A file is about to be opened.
  virtual void FileStarted(const std::string& inputPath) = 0;
  // After each chunk the encoder accepted: current-file and whole-run percentages, 0..100.
  virtual void ProgressChanged(int current, int total) = 0;
  // Nothing was written: an output already stands under the file's output name, and the settings
  // say to keep it. FileFinished follows, with `converted` true.
  virtual void FileSkipped(const std::string& inputPath, const std::string& outputPath) {}
  // The file is done: `converted` is false when it was reported as failed or skipped.
  virtual void FileFinished(const std::string& inputPath, bool converted) {}
  // The sample data ended before the size its header declares; what there was is converted.
  virtual void DataEndedEarly(const std::string& inputPath, double seconds,
                              double declaredSeconds) {}
  // Damaged frames of a file read by the second input path could not be decoded and were skipped
  // (`count` damaged stretches); `seconds` of sound were read, of `declaredSeconds` (negative when
  // the header gives no length). Sent instead of DataEndedEarly, for a converted file.
  virtual void FramesDamaged(const std::string& inputPath, std::uint64_t count, double seconds,
                             double declaredSeconds) {}
  // Samples of a file read by the second input path lay beyond full scale and were clipped to it
  // (sent once per converted file, when `count` is not 0).
  virtual void SamplesClipped(const std::string& inputPath, std::uint64_t count) {}
  // The output is about to be created or emptied: until FileFinished it may be incomplete on disk.
  // `outputPath` is the name being written, a temporary one with WholeOutputs.
  virtual void OutputBegun(const std::string& inputPath, const std::string& outputPath) {}
  // The output was begun but not finished (a failure, or a stop request mid-file). It stays on
  // disk as it is.
  virtual void OutputIncomplete(const std::string& inputPath, const std::string& outputPath) {}
  // The output is complete and stands under `outputPath`: the file's output name, or the numbered
  // name beside it that the settings gave it. Sent before FileFinished, for converted files only.
  virtual void OutputPlaced(const std::string& inputPath, const std::string& outputPath) {}
  // With WholeOutputs and the overwrite rule: while the file was converted, another writer put a
  // file under its output name, which this output has now replaced.
  virtual void OutputReplacedAnother(const std::string& inputPath, const std::string& outputPath) {}
  // The last call of a run, however it ended.
  virtual void RunFinished() = 0;
};

// The files a run reads from. No output of the run may be one of them, whatever links or hard
// links lead there. Immutable once built, so one set can serve several workers.
class SourceSet {
 public:
  explicit SourceSet(const std::vector<std::string>& paths);
  // True when `path` is one of the sources: the same file when it exists, else the same resolved
  // path.
  bool Contains(const std::string& path) const;

 private:
  std::vector<FileId> ids_;            // sorted
  std::vector<std::string> resolved_;  // sorted
};

// The worker of a conversion run: converts InputPaths one after the other, on the thread that
// calls Run, or on a thread of its own after Resume.
//
// InputPaths, Settings and LibraryDir are written before Run or Resume and only read afterwards.
// Terminate may be called from any thread until the owner has seen RunFinished. The owner destroys
// the object after RunFinished (the destructor joins a Resume'd thread, which by then has nothing
// left to do).
class TConvertThread {
 public:
  TConvertThread(bool createSuspended, ConvertObserver& observer);
  ~TConvertThread();
  TConvertThread(const TConvertThread&) = delete;
  TConvertThread& operator=(const TConvertThread&) = delete;

  std::vector<std::string> InputPaths;
  // The output of each input, alike in order; empty means OutputPathFor each input.
  std::vector<std::string> OutputPaths;
  // Each output is written under a temporary name of its own in its folder (TemporaryFile) and
  // renamed into place once complete, never over a file the settings keep, even one another
  // process put there meanwhile; a numbered name is claimed only by the complete file. A failed or
  // stopped file leaves nothing, and temporary files that killed runs left in the folders written
  // to are removed. Without it an output is written under its own name, and a begun output stays.
  bool WholeOutputs = false;
  ConversionSettings Settings;
  std::string LibraryDir = ExeDir();  // where the adapters look for their encoder library
  // Every source of the run when it spans more than this worker's InputPaths (several workers
  // sharing one run); empty means InputPaths.
  std::shared_ptr<const SourceSet> RunSources;
  // The tagging of the run's outputs when it spans more than this worker (album gain over several
  // workers' files); empty means a run of InputPaths tagged as Settings.More says.
  std::shared_ptr<TagRun> Tagging;
  // The folders whose leftover temporary files the run has removed, shared by its workers; empty
  // means a sweep of this worker's own.
  std::shared_ptr<TemporarySweep> Sweeps;

  // Converts the list on the calling thread; returns after RunFinished. Once per object, and not
  // with Resume.
  void Run();
  // Starts Run on a thread of its own (the first call only).
  void Resume();
  // Asks the run to stop: it looks at the request before each file and after each chunk.
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Blocks until a Resume'd Run has returned (not for the GUI thread while the run may show
  // messages).
  void WaitFor();

  // The output path for an input path under these settings.
  static std::string OutputPathFor(const std::string& inputPath,
                                   const ConversionSettings& settings);
  // 8-bit unsigned sample to 16-bit signed.
  static std::int16_t Convert8Bit(std::uint8_t b) {
    return static_cast<std::int16_t>(((static_cast<int>(b) - 128) * 32767) / 128);
  }
  // Total percentage after a chunk of file `index` (from 0) of `count` files at `current` percent.
  static int TotalPercent(int current, std::size_t index, std::size_t count);

 private:
  // An output this run has begun (written in place) or placed (written whole), and the source it
  // came from.
  struct Written {
    std::optional<FileId> output;
    std::string resolvedOutput;
    std::optional<FileId> source;
    std::string inputPath;
  };

  bool ConvertFile(std::size_t index);

  ConvertObserver& observer_;
  std::vector<Written> written_;  // worker thread only
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

}  // namespace sonnetrix
