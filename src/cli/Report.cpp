#include "cli/Report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/SafeFolders.h"

namespace sonnetrix {

namespace {

// The length of the valid UTF-8 sequence at `s[i]`, or 0.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (n == 2 && b < 0xC2) return 0;
  if (n == 3 && ((b == 0xE0 && byte(i + 1) < 0xA0) || (b == 0xED && byte(i + 1) >= 0xA0))) return 0;
  if (n == 4 &&
      ((b == 0xF0 && byte(i + 1) < 0x90) || b > 0xF4 || (b == 0xF4 && byte(i + 1) >= 0x90))) {
    return 0;
  }
  return n;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = Utf8Length(s, i);
    char escape[8];
    if (n == 0) {
      std::snprintf(escape, sizeof escape, "\\udc%02x", c);
      out += escape;
      ++i;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out + "\"";
}

// Whether the open file `fd` holds what a record holds: lines that each begin with '{' and end with
// '}' (the last may be cut short, by a failed write or a kill), and no control characters beyond
// line ends and tabs. Audio, text and pretty-printed JSON all fail on their first bytes.
bool HoldsJsonLines(int fd) {
  char buffer[65536];
  bool lineStart = true;
  char last = 0;  // the last character of the line so far that is not white space
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    offset += n;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        if (!lineStart && last != '}') return false;
        lineStart = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') continue;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (lineStart && c != '{') return false;
      lineStart = false;
      last = c;
    }
  }
}

}  // namespace

RunReport::~RunReport() {
  if (ownsFd_) ::close(fd_);
}

std::string RunReport::Open(const std::string& path, const std::vector<std::string>& sources) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return {};
  }
  const std::string name = ExtractFileName(path);
  if (name.empty() || name == "." || name == "..") return "names a folder";
  std::string problem;
  const FolderHandle folder = OpenFolderSafely(ExtractFilePath(path), /*create=*/false, problem);
  if (!folder) return problem;
  // Nothing is emptied before it is known to be a record. O_APPEND: each line lands whole at the
  // end, even when the file is shared; O_NONBLOCK: a FIFO does not hold the open.
  const int fd = OpenFileSafely(folder, name, O_APPEND | O_NONBLOCK, problem);
  if (fd < 0) return problem;
  const auto refuse = [fd](const std::string& why) {
    ::close(fd);
    return why;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A FIFO or a device is no record: it could block the run or swallow it.
    return refuse("not a regular file");
  }
  const FileId id{static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino)};
  for (const std::string& source : sources) {
    if (FileIdOf(source) == id) return refuse("is the source " + source);
  }
  if (st.st_size > 0 && !HoldsJsonLines(fd)) {
    return refuse("exists and is not the record of a run; it is left as it is");
  }
  if (::ftruncate(fd, 0) != 0) return refuse(std::strerror(errno));
  fd_ = fd;
  ownsFd_ = true;
  path_ = path;
  id_ = id;
  return {};
}

bool RunReport::StillInPlace() const {
  return !id_ || IsRecordFile(path_);
}

bool RunReport::IsRecordFile(const std::string& path) const {
  return id_ && FileIdOf(path) == id_;
}

std::string RunReport::Line(const FileRecord& r) {
  char numbers[160];
  std::snprintf(numbers, sizeof numbers,
                ",\"seconds\":%.3f,\"input_bytes\":%llu,\"output_bytes\":%llu}\n", r.seconds,
                static_cast<unsigned long long>(r.inputBytes),
                static_cast<unsigned long long>(r.outputBytes));
  return "{\"source\":" + Quoted(r.source) + ",\"output\":" + Quoted(r.output) +
         ",\"format\":" + Quoted(r.format) + ",\"status\":" + Quoted(r.status) +
         ",\"message\":" + Quoted(r.message) + numbers;
}

bool RunReport::Write(const FileRecord& record) {
  const std::string line = Line(record);
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || failed_) return false;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace sonnetrix
