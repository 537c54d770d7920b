#include "conversion/OutputPlacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "platform/Paths.h"
#include "platform/SafeFolders.h"

namespace sonnetrix {

bool EntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string NumberedName(const std::string& path, unsigned n) {
  const std::string folder = ExtractFilePath(path);
  const std::string name = ExtractFileName(path);
  const std::string ext = ExtractFileExt(name);
  return folder + name.substr(0, name.size() - ext.size()) + " (" + std::to_string(n) + ")" + ext;
}

namespace {

constexpr unsigned kLastNumber = 9999;

}  // namespace

std::string ClaimNumberedName(const std::string& path,
                              const std::function<bool(const std::string&)>& taken) {
  for (unsigned n = 2; n <= kLastNumber; ++n) {
    const std::string candidate = NumberedName(path, n);
    if (taken(candidate) || EntryExists(candidate)) continue;
    const int fd = ::open(candidate.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return {};  // the folder refuses: no later number will do better
  }
  return {};
}

std::string WholeOutputTarget(const std::string& path) {
  struct stat st;
  std::string target = path;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && MayFollowLink(path, st)) {
    target = ResolvedPath(path);
  }
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) return {};
  return target;
}

bool PlaceOutput(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag (NFS among them): link and unlink never replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

namespace {

constexpr std::string_view kTemporaryPrefix = ".sonnetrix-";
constexpr std::string_view kTemporarySuffix = ".partial";
constexpr std::size_t kHostDigits = 8;
constexpr std::size_t kRandomChars = 6;

// This machine's name, hashed (FNV-1a) to 8 hex digits: short whatever the name, and enough to
// tell the machines that share a folder apart.
const std::string& HostTag() {
  static const std::string tag = [] {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    std::uint32_t hash = 2166136261u;
    for (const char* c = name; *c; ++c) {
      hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
    }
    char hex[kHostDigits + 1];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash));
    return std::string(hex, kHostDigits);
  }();
  return tag;
}

std::string RandomChars() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kRandomChars];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet: the exclusive creation still keeps names apart, at the cost of retries.
    static std::atomic<unsigned> counter{0};
    const unsigned seed = counter.fetch_add(7919) ^ static_cast<unsigned>(::getpid());
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(seed >> (5 * i));
    }
  }
  std::string chars;
  for (unsigned char byte : bytes) chars += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return chars;
}

bool AllOf(std::string_view text, bool (*accept)(char)) {
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

// The writer a temporary file's name records.
struct Writer {
  std::string host;
  long pid = 0;
};

// A temporary name, or the name of a copy made beside a temporary file under its name and a
// suffix ("<temporary>.tags-XXXXXX"), which has the same writer.
bool ParseTemporaryName(std::string_view name, Writer& writer) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  const std::size_t end = name.find(kTemporarySuffix);
  if (end == std::string_view::npos) return false;
  const std::string_view rest = name.substr(end + kTemporarySuffix.size());
  if (!rest.empty() && (rest.size() < 2 || rest[0] != '.')) return false;
  name = name.substr(0, end);
  // HOST-PID-RANDOM
  const std::size_t first = name.find('-');
  const std::size_t last = name.rfind('-');
  if (first != kHostDigits || last == first || name.size() - last - 1 != kRandomChars) {
    return false;
  }
  const std::string_view host = name.substr(0, first);
  const std::string_view pid = name.substr(first + 1, last - first - 1);
  const std::string_view random = name.substr(last + 1);
  if (!AllOf(host, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) ||
      !AllOf(random, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      })) {
    return false;
  }
  const auto parsed = std::from_chars(pid.data(), pid.data() + pid.size(), writer.pid);
  if (pid.empty() || parsed.ec != std::errc() || parsed.ptr != pid.data() + pid.size() ||
      writer.pid <= 0) {
    return false;
  }
  writer.host = std::string(host);
  return true;
}

// The temporary names of earlier versions: ".<output name>.sonnetrix-partial", the same for every
// run, and the tag step's copies beside it (".tags-" and six characters). They record no writer
// and were written without a lock, so one goes only once left alone as long as a file of another
// machine's writer (a writer at work keeps its file's time fresh).
bool IsEarlierTemporaryName(std::string_view name) {
  constexpr std::string_view kEarlierSuffix = ".sonnetrix-partial";
  constexpr std::string_view kCopySuffix = ".tags-";
  const std::size_t at = name.find(kEarlierSuffix);
  if (!name.starts_with('.') || at == std::string_view::npos || at < 2) return false;
  const std::string_view rest = name.substr(at + kEarlierSuffix.size());
  return rest.empty() || (rest.starts_with(kCopySuffix) && rest.size() == kCopySuffix.size() + 6);
}

// A file of another machine's writer, whose lock is free, is left alone until it has not changed
// for this long: on a network file system the lock (emulated there with a POSIX lock) lapses when
// the writer's process closes any descriptor of the file, as the encoder and the tag step do
// before the file is placed, while a writer at work keeps the file's time fresh.
constexpr time_t kForeignQuietSeconds = 600;

// Whether the writer of a file whose lock nobody holds is gone: on this machine, its process has
// ended; on another, which cannot be looked at, the file has been left alone for a while.
bool WriterGone(const Writer& writer, const struct stat& file) {
  if (writer.host != HostTag()) return ::time(nullptr) - file.st_mtime >= kForeignQuietSeconds;
  if (writer.pid == static_cast<long>(::getpid())) return false;
  return ::kill(static_cast<pid_t>(writer.pid), 0) != 0 && errno == ESRCH;
}

std::string FolderOrDot(const std::string& folder) {
  return folder.empty() ? std::string(".") : folder;
}

}  // namespace

bool IsTemporaryName(const std::string& name) {
  Writer writer;
  return ParseTemporaryName(name, writer);
}

int CreateTemporaryFile(const std::string& folder, std::string& path) {
  const std::string prefix = folder.empty() ? std::string() : IncludeTrailingPathDelimiter(folder);
  const std::string stem =
      std::string(kTemporaryPrefix) + HostTag() + "-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = prefix + stem + RandomChars() + std::string(kTemporarySuffix);
    const int fd = ::open(candidate.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Nobody else has the file yet; the lock cannot be refused, only unsupported (then the
    // writer's process is the only sign of life, which serves this machine).
    ::flock(fd, LOCK_EX | LOCK_NB);
    path = candidate;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

std::size_t RemoveStaleTemporaries(const std::string& folder) {
  const int dirFd = ::open(FolderOrDot(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    Writer writer;  // an earlier version's file: no host, so judged as another machine's
    if (!ParseTemporaryName(entry->d_name, writer) && !IsEarlierTemporaryName(entry->d_name)) {
      continue;
    }
    const int fd =
        ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat opened, named;
    // Only this user's own files: another user's leftovers are for that user's runs to remove.
    // The lock is taken first and kept until the file is gone, so that the name's file is the
    // one found without a live writer.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && WriterGone(writer, opened) &&
        ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
        ::unlinkat(dirFd, entry->d_name, 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

void TemporarySweep::SweepFolderOf(const std::string& path) {
  const std::string folder = FolderOrDot(ExtractFilePath(path));
  {
    std::lock_guard lock(mutex_);
    if (!swept_.insert(folder).second) return;
  }
  RemoveStaleTemporaries(folder);
}

TemporaryFile::~TemporaryFile() {
  if (fd_ < 0) return;
  if (!placed_) ::unlink(path_.c_str());
  ::close(fd_);
}

bool TemporaryFile::Create(const std::string& folder) {
  fd_ = CreateTemporaryFile(folder, path_);
  return fd_ >= 0;
}

bool TemporaryFile::Place(const std::string& to, bool replace) {
  placed_ = PlaceOutput(path_, to, replace);
  return placed_;
}

std::string TemporaryFile::PlaceNumbered(const std::string& path, bool tryPath,
                                         const std::function<bool(const std::string&)>& taken) {
  for (unsigned n = tryPath ? 1 : 2; n <= kLastNumber; ++n) {
    const std::string candidate = n == 1 ? path : NumberedName(path, n);
    if (n > 1 && taken(candidate)) continue;
    if (Place(candidate, false)) return candidate;
    if (errno != EEXIST) return {};  // the folder refuses: no later number will do better
  }
  errno = EEXIST;
  return {};
}

}  // namespace sonnetrix
