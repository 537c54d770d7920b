#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/Report.h"
#include "platform/Messages.h"

namespace sonnetrix {

// The input file the calling thread is working on: the console prefixes messages about it with
// its path and remembers whether one was printed.
class CurrentFile {
 public:
  // Makes `path` the calling thread's current file for the object's lifetime.
  explicit CurrentFile(const std::string& path) { Begin(path); }
  ~CurrentFile() { End(); }
  CurrentFile(const CurrentFile&) = delete;
  CurrentFile& operator=(const CurrentFile&) = delete;

  static void Begin(const std::string& path);
  static void End();
  static const std::string& Path();
  // Whether a message about the current file has been printed since Begin.
  static bool Reported();
};

// The terminal: every message of the run on stderr, and a progress line redrawn in place when
// stderr is a terminal. Thread-safe: the workers' messages and notifications come from their
// own threads, and lines printed together are never split by another thread's.
class Console : public MessageService {
 public:
  // `escape`: control characters in what is printed are shown as \xNN (a terminal).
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
  // "<path>: warning: <text>", also kept for the file's record (after any message before it).
  void Warning(const std::string& path, const std::string& text);
  // Lines printed together.
  void Lines(const std::vector<std::string>& lines);

  // The run's record (null for none): each file's fate goes to it as the file ends, in `format`.
  void SetReport(RunReport* report, std::string format);
  // The output a source is given, for the record.
  void OutputNamed(const std::string& path, const std::string& output);

  void FileStarted(const std::string& path);
  void Progress(const std::string& path, int percent);
  // An output already stood under the file's name and was kept; FileFinished follows.
  void FileSkipped(const std::string& path);
  void FileFinished(const std::string& path, bool converted);
  // A source that never reached a worker (refused on admission, or a stop came first): counted
  // as failed, and recorded with `message` when it printed none.
  void NotConverted(const std::string& path, const std::string& message);
  void ClearLine();
  // Files converted (skipped ones not included), and skipped.
  std::size_t Converted() const;
  std::size_t Skipped() const;
  // Whether the file's fate is known (FileFinished or NotConverted).
  bool Done(const std::string& path) const;

 private:
  void Print(const std::string& caption, std::string text);
  std::string Shown(const std::string& text) const;
  void EraseLocked();
  void DrawLocked(bool force);
  void RecordLocked(const std::string& path, const char* status, std::string message);

  mutable std::mutex mutex_;
  const std::size_t fileCount_;
  const bool showProgress_;
  const bool escape_;
  std::map<std::string, int> active_;
  std::size_t finished_ = 0;
  std::size_t failed_ = 0;
  std::size_t skipped_ = 0;
  RunReport* report_ = nullptr;
  std::string format_;
  std::map<std::string, std::string> outputs_;
  // The last message printed about each file, and the warnings about it.
  std::map<std::string, std::string> messages_;
  std::map<std::string, std::chrono::steady_clock::time_point> started_;
  std::map<std::string, bool> skippedFiles_;
  std::map<std::string, bool> done_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace sonnetrix
