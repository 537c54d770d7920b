#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ReplaceFile.h"

namespace sonnetrix {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// One line of the file: its text runs from `begin` to `end` (line end excluded), the next line
// starts at `next`; `end == next` only for a last line without a line end.
struct Line {
  std::size_t begin, end, next;
};

std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> lines;
  std::size_t pos = content.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  while (pos < content.size()) {
    const std::size_t newline = content.find('\n', pos);
    const std::size_t next = newline == std::string_view::npos ? content.size() : newline + 1;
    std::size_t end = newline == std::string_view::npos ? content.size() : newline;
    if (end > pos && content[end - 1] == '\r' && newline != std::string_view::npos) --end;
    lines.push_back({pos, end, next});
    pos = next;
  }
  return lines;
}

// The name of a section header line, or nothing for any other line.
std::optional<std::string_view> SectionName(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.front() != '[') return std::nullopt;
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(text.substr(1, close - 1));
}

// Where [section] key stands in the file. Only the first section of that name counts.
struct Location {
  std::optional<std::size_t> section;  // index of the last non-blank line of the section
  std::optional<std::size_t> key;      // index of the key's line
  std::string_view value;
};

Location Find(std::string_view content, const std::vector<Line>& lines, std::string_view section,
              std::string_view key) {
  Location found;
  bool inSection = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = content.substr(lines[i].begin, lines[i].end - lines[i].begin);
    if (const auto name = SectionName(text)) {
      if (inSection) break;
      inSection = SameName(*name, Trim(section));
      if (inSection) found.section = i;
      continue;
    }
    if (!inSection) continue;
    if (!Trim(text).empty()) found.section = i;
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos && SameName(Trim(text.substr(0, equals)), Trim(key))) {
      found.key = i;
      found.value = Trim(text.substr(equals + 1));
      break;
    }
  }
  return found;
}

// Closes a descriptor on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file's whole content. `existed` is false (and the result true) when there is no file yet;
// any other failure, or something other than a regular file at `path`, gives false.
bool ReadWholeFile(const std::string& path, std::string& content, bool& existed,
                   struct stat& info) {
  content.clear();
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    existed = false;
    return errno == ENOENT;
  }
  existed = true;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ReadWholeFile(const std::string& path, std::string& content) {
  bool existed = false;
  struct stat info {};
  return ReadWholeFile(path, content, existed, info) && existed;
}

// The file a write must replace: `path` itself, or the final target when `path` is a symbolic
// link (to be created when the link dangles). Nothing for a loop of links.
std::optional<std::string> FinalTarget(std::string path) {
  namespace fs = std::filesystem;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    if (error) return std::nullopt;
    path =
        target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  }
  return std::nullopt;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::string ReadPrivateProfileString(const std::string& section, const std::string& key,
                                     const std::string& fallback, const std::string& path) {
  std::string content;
  if (!ReadWholeFile(path, content)) return fallback;
  const Location found = Find(content, SplitLines(content), section, key);
  return found.key ? std::string(found.value) : fallback;
}

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path) {
  if (Trim(section).empty() || section.find(']') != std::string::npos || HasLineBreak(section) ||
      Trim(key).empty() || key.find('=') != std::string::npos || Trim(key).front() == '[' ||
      HasLineBreak(key) || HasLineBreak(value)) {
    return false;
  }
  const std::optional<std::string> target = FinalTarget(path);
  if (!target) return false;
  std::string content;
  bool existed = false;
  struct stat original {};
  if (!ReadWholeFile(*target, content, existed, original)) return false;

  const std::size_t firstNewline = content.find('\n');
  const std::string eol =
      firstNewline != std::string::npos && firstNewline > 0 && content[firstNewline - 1] == '\r'
          ? "\r\n"
          : "\n";
  const std::string entry = key + "=" + value;
  const std::vector<Line> lines = SplitLines(content);
  const Location found = Find(content, lines, section, key);

  std::string updated;
  if (found.key) {
    const Line& line = lines[*found.key];
    updated = content.substr(0, line.begin) + entry + content.substr(line.end);
  } else if (found.section) {
    const Line& last = lines[*found.section];
    const bool lastHasEnd = last.end != last.next;
    const std::string inserted = lastHasEnd ? entry + eol : eol + entry;
    updated = content.substr(0, last.next) + inserted + content.substr(last.next);
  } else {
    updated = content;
    if (!updated.empty() && updated.back() != '\n' && updated != kByteOrderMark) updated += eol;
    updated += "[" + section + "]" + eol + entry + eol;
  }
  // A new file is made as any other new file of the user (0666 less the umask); an existing one
  // keeps its permission bits and owner.
  return ReplaceFile(*target, updated, existed ? &original : nullptr, 0666);
}

}  // namespace sonnetrix
