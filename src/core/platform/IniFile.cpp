#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>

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

// A value as read: one pair of enclosing double quotes dropped.
std::string_view Unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The name of a section header line, or nothing for any other line.
std::optional<std::string_view> SectionName(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.front() != '[') return std::nullopt;
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(text.substr(1, close - 1));
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The line end that new lines of `text` take: that of its first line, LF when it has none.
std::string_view LineEndStyle(std::string_view text) {
  const std::size_t at = text.find_first_of("\r\n");
  if (at == std::string_view::npos || text[at] == '\n') return "\n";
  return at + 1 < text.size() && text[at + 1] == '\n' ? "\r\n" : "\r";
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

// Reads `path` as ReadIniFile does; `info` receives the file's status when it was read.
IniFile ReadIniFile(const std::string& path, struct stat& info) {
  IniFile file;
  const auto failed = [&file](IniFileStatus status, int error = 0) {
    file.status = status;
    file.error = error;
    return std::move(file);
  };
  // A look before opening: opening a FIFO waits for a writer, opening a device may act on it.
  if (::stat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? failed(IniFileStatus::Missing)
                           : failed(IniFileStatus::Unreadable, errno);
  }
  if (!S_ISREG(info.st_mode)) return failed(IniFileStatus::NotRegular);
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxIniFileBytes) {
    return failed(IniFileStatus::TooLarge);
  }
  // Without waiting and checked again: the name may have been replaced since.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    return errno == ENOENT ? failed(IniFileStatus::Missing)
                           : failed(IniFileStatus::Unreadable, errno);
  }
  if (::fstat(fd.get(), &info) != 0) return failed(IniFileStatus::Unreadable, errno);
  if (!S_ISREG(info.st_mode)) return failed(IniFileStatus::NotRegular);

  // At most one byte beyond the bound, so a file that grows meanwhile is refused all the same.
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[8192];
  for (;;) {
    const std::size_t room = kMaxIniFileBytes + 1 - content.size();
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, room));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(IniFileStatus::Unreadable, errno);
    }
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMaxIniFileBytes) return failed(IniFileStatus::TooLarge);
  }
  file.status = IniFileStatus::Read;
  file.document = IniDocument(std::move(content));
  return file;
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

// Whether this user may write to the existing file at `path`. The superuser passes every access
// check, so for everyone a file without any write bit counts as read-only, as a file with the
// read-only attribute does for the profile functions.
bool MayWrite(const std::string& path, const struct stat& info) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 && (info.st_mode & 0222) != 0;
}

}  // namespace

IniDocument::IniDocument(std::string text) : text_(std::move(text)) {
  const std::string_view content = text_;
  std::size_t pos = content.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  while (pos < content.size()) {
    const std::size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines_.push_back({pos, content.size(), content.size()});
      break;
    }
    const bool crlf = content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n';
    const std::size_t next = end + (crlf ? 2 : 1);
    lines_.push_back({pos, end, next});
    pos = next;
  }
}

IniDocument::Location IniDocument::Find(std::string_view section, std::string_view key) const {
  Location found;
  bool inSection = false;
  section = Trim(section);
  key = Trim(key);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view text =
        std::string_view(text_).substr(lines_[i].begin, lines_[i].end - lines_[i].begin);
    if (const auto name = SectionName(text)) {
      if (inSection) break;  // only the first section of that name counts
      inSection = SameName(*name, section);
      if (inSection) {
        found.section = true;
        found.sectionLast = i;
      }
      continue;
    }
    if (!inSection) continue;
    if (!Trim(text).empty()) found.sectionLast = i;
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos && SameName(Trim(text.substr(0, equals)), key)) {
      found.key = true;
      found.keyLine = i;
      found.value = Trim(text.substr(equals + 1));
      break;
    }
  }
  return found;
}

std::string IniDocument::Read(std::string_view section, std::string_view key,
                              std::string_view fallback) const {
  const Location found = Find(section, key);
  return std::string(found.key ? Unquoted(found.value) : fallback);
}

bool IniDocument::Write(std::string_view section, std::string_view key, std::string_view value) {
  if (Trim(section).empty() || section.find(']') != std::string_view::npos ||
      HasLineBreak(section) || Trim(key).empty() || key.find('=') != std::string_view::npos ||
      Trim(key).front() == '[' || HasLineBreak(key) || HasLineBreak(value)) {
    return false;
  }
  const std::string_view eol = LineEndStyle(text_);
  std::string entry;
  entry.append(key).append("=").append(value);
  const Location found = Find(section, key);

  std::string updated;
  if (found.key) {
    const Line& line = lines_[found.keyLine];
    updated = text_.substr(0, line.begin) + entry + text_.substr(line.end);
  } else if (found.section) {
    const Line& last = lines_[found.sectionLast];
    const bool lastHasEnd = last.end != last.next;
    const std::string inserted = lastHasEnd ? entry + std::string(eol) : std::string(eol) + entry;
    updated = text_.substr(0, last.next) + inserted + text_.substr(last.next);
  } else {
    updated = text_;
    if (!updated.empty() && updated.back() != '\n' && updated.back() != '\r' &&
        updated != kByteOrderMark) {
      updated += eol;
    }
    updated.append("[").append(section).append("]").append(eol).append(entry).append(eol);
  }
  *this = IniDocument(std::move(updated));
  return true;
}

IniFile ReadIniFile(const std::string& path) {
  struct stat info {};
  return ReadIniFile(path, info);
}

std::string IniFileProblem(const IniFile& file) {
  switch (file.status) {
    case IniFileStatus::Read:
      return {};
    case IniFileStatus::Missing:
      return "does not exist";
    case IniFileStatus::NotRegular:
      return "is not a regular file";
    case IniFileStatus::TooLarge:
      return "is larger than 1 MiB";
    case IniFileStatus::Unreadable:
      break;
  }
  return std::string("cannot be read: ") + std::strerror(file.error);
}

bool UpdateIniFile(const std::string& path, const std::function<bool(IniDocument&)>& edit) {
  const std::optional<std::string> target = FinalTarget(path);
  if (!target) return false;
  struct stat original {};
  IniFile file = ReadIniFile(*target, original);
  const bool existed = file.status == IniFileStatus::Read;
  if (!existed && file.status != IniFileStatus::Missing) return false;
  if (existed && !MayWrite(*target, original)) return false;
  if (!edit(file.document) || file.document.Text().size() > kMaxIniFileBytes) return false;
  // A new file is made as any other new file of the user (0666 less the umask); an existing one
  // keeps its permission bits and owner.
  return ReplaceFile(*target, file.document.Text(), existed ? &original : nullptr, 0666);
}

std::string ReadPrivateProfileString(const std::string& section, const std::string& key,
                                     const std::string& fallback, const std::string& path) {
  const IniFile file = ReadIniFile(path);
  return file.status == IniFileStatus::Read ? file.document.Read(section, key, fallback) : fallback;
}

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path) {
  return UpdateIniFile(path,
                       [&](IniDocument& document) { return document.Write(section, key, value); });
}

}  // namespace sonnetrix
