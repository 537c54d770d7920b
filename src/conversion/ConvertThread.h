#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/Paths.h"
#include "settings/ConversionSettings.h"

namespace sonnetrix {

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
  // The file is done: `converted` is false when it was reported as failed or skipped.
  virtual void FileFinished(const std::string& inputPath, bool converted) {}
  // The last call of a run, however it ended.
  virtual void RunFinished() = 0;
};

// The worker of a conversion run: converts InputPaths one after the other on its own thread.
//
// InputPaths, Settings and LibraryDir are written before Resume and only read afterwards. Terminate
// may be called from any thread until the owner has seen RunFinished. The owner destroys the
// object after RunFinished (the destructor joins the thread, which by then has nothing left to do).
class TConvertThread {
 public:
  TConvertThread(bool createSuspended, ConvertObserver& observer);
  ~TConvertThread();
  TConvertThread(const TConvertThread&) = delete;
  TConvertThread& operator=(const TConvertThread&) = delete;

  std::vector<std::string> InputPaths;
  ConversionSettings Settings;
  std::string LibraryDir = ExeDir();  // where the adapters look for their encoder library

  void Resume();
  // Asks the run to stop: it looks at the request before each file and after each chunk.
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Blocks until Execute has returned (not for the GUI thread while the run may show messages).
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
  void Execute();
  bool ConvertFile(std::size_t index);

  ConvertObserver& observer_;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

}  // namespace sonnetrix
