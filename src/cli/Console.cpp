/*
 * Prints messages and a progress line on stderr, counts how files end and feeds the run's report.
 * One mutex guards the counters, the maps keyed by path and the drawing; methods ending in
 * "Locked" expect the caller to hold it. CurrentFile is kept per thread, which lets Print tie a
 * message to the file its own worker has in hand. A file passes through FileStarted, Progress and
 * FileFinished, or only through NotConverted, and both endings go through RecordLocked.
 */
#include "cli/Console.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/StandardStreams.h"

namespace sonnetrix {

namespace {
// One copy per thread, so no lock is needed. An empty path means that the thread has no current
// file.
thread_local std::string currentFile;
thread_local bool currentFileReported = false;
}  // namespace

void CurrentFile::Begin(const std::string& path) {
  currentFile = path;
  currentFileReported = false;
}

// Only the path is cleared; Reported keeps its answer until the next Begin.
void CurrentFile::End() {
  currentFile.clear();
}

const std::string& CurrentFile::Path() {
  return currentFile;
}

bool CurrentFile::Reported() {
  return currentFileReported;
}

void Console::Lines(const std::vector<std::string>& lines) {
  std::lock_guard lock(mutex_);
  // The progress line has no line end, so it is wiped before anything is printed and drawn again
  // below the new lines.
  EraseLocked();
  for (const std::string& text : lines) std::fprintf(stderr, "%s\n", Shown(text).c_str());
  DrawLocked(true);
}

void Console::Warning(const std::string& path, const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    std::string& message = messages_[path];
    message += (message.empty() ? "" : "; ") + ("warning: " + text);
  }
  // Outside the block above, because Line locks the same mutex, which is not recursive.
  Line(path + ": warning: " + text);
}

void Console::SetReport(RunReport* report, std::string format) {
  std::lock_guard lock(mutex_);
  report_ = report;
  format_ = std::move(format);
}

void Console::OutputNamed(const std::string& path, const std::string& output) {
  std::lock_guard lock(mutex_);
  outputs_[path] = output;
}

void Console::FileSkipped(const std::string& path) {
  std::lock_guard lock(mutex_);
  skippedFiles_[path] = true;
}

void Console::NotConverted(const std::string& path, const std::string& message) {
  std::lock_guard lock(mutex_);
  ++finished_;
  ++failed_;
  RecordLocked(path, "failed", message);
  DrawLocked(true);
}

namespace {
std::uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
             ? static_cast<std::uint64_t>(st.st_size)
             : 0;
}
}  // namespace

bool Console::Done(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return done_.contains(path);
}

void Console::RecordLocked(const std::string& path, const char* status, std::string message) {
  // Noted even without a report, since Done answers from this map.
  done_[path] = true;
  if (!report_) return;
  FileRecord record;
  record.source = path;
  record.output = outputs_[path];
  record.format = format_;
  record.status = status;
  // What was printed about the file takes precedence over the general text passed in.
  if (auto it = messages_.find(path); it != messages_.end()) message = it->second;
  record.message = std::move(message);
  // A file that never reached a worker has no start time, so its seconds are left at the record's
  // default.
  if (auto it = started_.find(path); it != started_.end()) {
    record.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second).count();
    started_.erase(it);
  }
  record.inputBytes = SizeOf(path);
  if (record.status != "failed") record.outputBytes = SizeOf(record.output);
  report_->Write(record);
}

void Console::FileStarted(const std::string& path) {
  std::lock_guard lock(mutex_);
  started_[path] = std::chrono::steady_clock::now();
  active_[path] = 0;
  DrawLocked(true);
}

void Console::Progress(const std::string& path, int percent) {
  std::lock_guard lock(mutex_);
  active_[path] = percent;
  DrawLocked(false);
}

void Console::FileFinished(const std::string& path, bool converted) {
  std::lock_guard lock(mutex_);
  active_.erase(path);
  ++finished_;
  // erase both tells whether the file was skipped and removes the mark.
  const bool skipped = skippedFiles_.erase(path) > 0;
  if (!converted) ++failed_;
  // A skipped file that failed counts only as failed, so Converted does not subtract it twice.
  // With 10 finished, 2 failed and 3 skipped, it returns 5.
  if (converted && skipped) ++skipped_;
  RecordLocked(path,
               !converted ? "failed"
               : skipped  ? "skipped"
                          : "converted",
               converted ? "" : "not converted");
  DrawLocked(true);
}

void Console::ClearLine() {
  std::lock_guard lock(mutex_);
  EraseLocked();
}

std::size_t Console::Converted() const {
  std::lock_guard lock(mutex_);
  return finished_ - failed_ - skipped_;
}

std::size_t Console::Skipped() const {
  std::lock_guard lock(mutex_);
  return skipped_;
}

// A message's further lines (the path it concerns, the system's reason) follow indented, so no
// line of it can pass for a message of its own. A last line that only repeats the file named in
// front is left out.
void Console::Print(const std::string& caption, std::string text) {
  currentFileReported = !currentFile.empty();
  // This lock must end before Lines, which takes the mutex itself.
  if (!currentFile.empty()) {
    std::lock_guard lock(mutex_);
    messages_[currentFile] = caption + ": " + text;
  }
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

std::string Console::Shown(const std::string& text) const {
  return escape_ ? EscapeControlCharacters(text) : text;
}

void Console::EraseLocked() {
  // Returns to the first column and clears to the end of the row.
  if (drawn_) std::fputs("\r\033[K", stderr);
  drawn_ = false;
}

void Console::DrawLocked(bool force) {
  if (!showProgress_) return;
  auto now = std::chrono::steady_clock::now();
  // Plain progress is drawn at most every 100 ms; starts, endings and messages force a redraw.
  if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  double done = static_cast<double>(finished_);
  // Running files count by their share: with 4 files, 1 finished and 1 at 50%, 1.5 * 100 / 4 shows
  // as 37%. A count of 0 shows 100 and avoids dividing by zero.
  for (const auto& [path, percent] : active_) done += percent / 100.0;
  const int total = fileCount_ ? static_cast<int>(done * 100 / fileCount_) : 100;
  std::string line = "[" + std::to_string(total) + "%] " + std::to_string(finished_) + "/" +
                     std::to_string(fileCount_);
  if (!active_.empty()) {
    // The map is sorted by path, so this is the first running file by name, not the latest
    // started.
    const auto& [path, percent] = *active_.begin();
    line += "  " + std::to_string(percent) + "% " + EscapeControlCharacters(path);
  }
  // Counted in bytes: 157 plus the three dots makes 160.
  if (line.size() > 160) line = line.substr(0, 157) + "...";
  std::fputs("\r\033[K", stderr);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace sonnetrix
