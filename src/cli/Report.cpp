#include "cli/Report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

RunReport::~RunReport() {
  if (ownsFd_) ::close(fd_);
}

std::string RunReport::Open(const std::string& path) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return {};
  }
  // O_APPEND: each line lands whole at the end, even when the file is shared.
  fd_ = ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd_ < 0) return std::strerror(errno);
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A FIFO or a device is no record: it could block the run or swallow it.
    ::close(fd_);
    fd_ = -1;
    return "not a regular file";
  }
  ownsFd_ = true;
  return {};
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
