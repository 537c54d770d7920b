#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
  // Lines printed together.
  void Lines(const std::vector<std::string>& lines);

  void FileStarted(const std::string& path);
  void Progress(const std::string& path, int percent);
  void FileFinished(const std::string& path, bool converted);
  void ClearLine();
  std::size_t Converted() const;

 private:
  void Print(const std::string& caption, std::string text);
  std::string Shown(const std::string& text) const;
  void EraseLocked();
  void DrawLocked(bool force);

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

}  // namespace sonnetrix
