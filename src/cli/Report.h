#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Paths.h"

namespace sonnetrix {

// What happened to one source, as the run's record keeps it.
struct FileRecord {
  std::string source;
  std::string output;  // the output's name, also when it was not written
  std::string format;  // "mp3", "wma" or "ogg"
  std::string status;  // "converted", "failed" or "skipped"
  std::string message;
  double seconds = 0;
  std::uint64_t inputBytes = 0;
  std::uint64_t outputBytes = 0;
};

// The record of a run (--report): one JSON object a line, one line a source, each written whole
// with one write as soon as the source is done, so that a reader may follow it while the run goes
// on. Thread-safe.
class RunReport {
 public:
  RunReport() = default;
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // Creates the file, or empties an earlier record there; "-" is standard output. Refused, with
  // nothing changed: a file that is one of `sources` (by identity: links and hard links too), an
  // existing file that is not a record (not empty, not JSON lines), anything but a regular file,
  // and another user's link in a shared folder on the way. The reason when it cannot be opened.
  std::string Open(const std::string& path, const std::vector<std::string>& sources);
  // True when `path` (following links) is the record's own file.
  bool IsRecordFile(const std::string& path) const;
  // False when the file written to no longer stands at the path given (an output or another
  // process removed or replaced it): the record was lost.
  bool StillInPlace() const;
  bool IsOpen() const { return fd_ >= 0; }
  // Appends one line; false once a write has failed (the run goes on without its record).
  bool Write(const FileRecord& record);
  bool Failed() const { return failed_; }

  // The record as one line of JSON (with its line end). Text that is not UTF-8 keeps its bytes as
  // \udcXX escapes, as a file-system path decoder with surrogate escapes reads them.
  static std::string Line(const FileRecord& record);

 private:
  std::mutex mutex_;
  int fd_ = -1;
  bool ownsFd_ = false;
  bool failed_ = false;
  std::string path_;
  std::optional<FileId> id_;
};

}  // namespace sonnetrix
