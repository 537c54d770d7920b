#include "platform/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace sonnetrix {

namespace {

std::size_t LastDelimiter(std::string_view path) {
  return path.find_last_of(PathDelimiters);
}

}  // namespace

std::string ExtractFileName(std::string_view path) {
  std::size_t pos = LastDelimiter(path);
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string ExtractFilePath(std::string_view path) {
  std::size_t pos = LastDelimiter(path);
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos + 1));
}

std::string ExtractFileExt(std::string_view path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::size_t delimiter = LastDelimiter(path);
  if (delimiter != std::string_view::npos && delimiter > dot) return {};
  return std::string(path.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  std::size_t extLength = ExtractFileExt(path).size();
  std::string result(path.substr(0, path.size() - extLength));
  result += ext;
  return result;
}

std::string IncludeTrailingPathDelimiter(std::string_view folder) {
  std::string result(folder);
  if (result.empty() || result.back() != PathDelimiter) result += PathDelimiter;
  return result;
}

std::string ExePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

std::string ExeDir() {
  return ExtractFilePath(ExePath());
}

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = (tmp && *tmp) ? tmp : "/tmp";
  return IncludeTrailingPathDelimiter(folder);
}

namespace {

std::string HomeDir() {
  if (const char* env = std::getenv("HOME"); env && *env) return env;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return entry->pw_dir;
  }
  return {};
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file, as the shell that sources it would see
// it: the last assignment wins, and a value is "$HOME/..." (or "$HOME") or an absolute path, in
// double quotes or bare. Anything else is ignored, as xdg-user-dir's readers do.
std::string DocumentsFromUserDirs(const std::string& file, const std::string& home) {
  std::ifstream in(file);
  std::string line, found;
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    std::string_view text = line;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (!text.starts_with(kKey)) continue;
    text.remove_prefix(kKey.size());
    std::string value;
    if (!text.empty() && text.front() == '"') {
      bool closed = false;
      for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() &&
            std::string_view("$`\"\\").find(text[i + 1]) != std::string_view::npos) {
          value += text[++i];
        } else if (text[i] == '"') {
          closed = true;
          break;
        } else {
          value += text[i];
        }
      }
      if (!closed) continue;
    } else {
      value = std::string(text.substr(0, text.find_first_of(" \t#")));
    }
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      found = home + value.substr(5);
    } else if (value.starts_with("/")) {
      found = value;
    }
  }
  return found;
}

}  // namespace

std::string ConfigHomeDir() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
  if (const char* env = std::getenv("XDG_CONFIG_HOME"); env && *env == '/') return env;
  const std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.config";
}

bool FolderWritable(const std::string& folder) {
  if (folder.empty()) return false;
  std::string name = IncludeTrailingPathDelimiter(folder) + ".sonnetrix-probe-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return false;
  close(fd);
  unlink(name.c_str());
  return true;
}

std::string DocumentsDir() {
  const std::string home = HomeDir();
  const std::string config = ConfigHomeDir();
  std::string documents;
  if (!config.empty()) documents = DocumentsFromUserDirs(config + "/user-dirs.dirs", home);
  if (documents.empty()) documents = home;
  return IncludeTrailingPathDelimiter(documents);
}

namespace {

// A folder is private when it is a real folder (not a link), owned by us, and nobody else may
// create or replace entries in it.
bool IsPrivateFolder(const std::string& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Run-time folders hold local sockets, whose whole path must fit in sockaddr_un's 108 bytes: keep
// room for a name of up to 32 bytes and the terminating NUL.
constexpr std::size_t kMaxRuntimeFolderLength = sizeof(sockaddr_un::sun_path) - 1 - 32;

bool UsableRuntimeFolder(const std::string& folder) {
  return folder.size() <= kMaxRuntimeFolderLength && IsPrivateFolder(folder) &&
         FolderWritable(folder);
}

// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache; empty when neither is known.
std::string CacheHomeDir() {
  if (const char* env = std::getenv("XDG_CACHE_HOME"); env && *env == '/') return env;
  const std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.cache";
}

// A new folder only we can use, in the temporary folder (or /tmp when that one fails); empty
// when none can be made.
std::string MakeUniqueRuntimeFolder() {
  const std::string name = "sonnetrix-" + std::to_string(geteuid()) + "-XXXXXX";
  for (const std::string& parent : {TempDir(), std::string("/tmp/")}) {
    std::string folder = parent + name;
    if (folder.size() > kMaxRuntimeFolderLength || !mkdtemp(folder.data())) continue;
    if (UsableRuntimeFolder(folder)) return folder;
    rmdir(folder.c_str());
  }
  return {};
}

// Where the folder of the run-time files is recorded when the usual one cannot be trusted (its
// name was taken by someone else): <cache>/sonnetrix/runtime-folder, holding the path and a line
// end. Every start of this user reads the same record, so the instances still find each other.
// The record is read and written under a lock on the record file itself, so two starts never
// make two folders. Only `create` makes the file (and its folder) when missing.
class RuntimeFolderRecord {
 public:
  explicit RuntimeFolderRecord(bool create) {
    const std::string cache = CacheHomeDir();
    if (cache.empty()) return;
    const std::string folder = cache + "/sonnetrix";
    if (create) {
      std::error_code error;
      std::filesystem::create_directories(cache, error);
      if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
    if (!IsPrivateFolder(folder)) return;
    fd_ = open((folder + "/runtime-folder").c_str(),
               O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
    if (fd_ < 0) return;
    struct stat st {};
    // A regular file of ours only (O_NONBLOCK keeps a FIFO at the name from blocking the open).
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RuntimeFolderRecord() {
    if (fd_ >= 0) close(fd_);  // drops the lock
  }
  RuntimeFolderRecord(const RuntimeFolderRecord&) = delete;
  RuntimeFolderRecord& operator=(const RuntimeFolderRecord&) = delete;

  bool Open() const { return fd_ >= 0; }

  // The recorded folder when it is still usable, else empty.
  std::string Folder() const {
    char text[kMaxRuntimeFolderLength + 2];
    const ssize_t size = pread(fd_, text, sizeof text, 0);
    if (size < 2 || text[size - 1] != '\n') return {};
    std::string folder(text, size - 1);
    if (folder.front() != '/' ||
        folder.find_first_of(std::string_view("\0\n", 2)) != std::string::npos)
      return {};
    return UsableRuntimeFolder(folder) ? folder : std::string();
  }

  bool Record(const std::string& folder) {
    const std::string text = folder + '\n';
    return ftruncate(fd_, 0) == 0 &&
           pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string PrivateRuntimeDir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    if (UsableRuntimeFolder(xdg)) return IncludeTrailingPathDelimiter(xdg);
  }
  // Once recorded, a folder is used for as long as it stays usable, even when the usual name has
  // become free again, so that a running instance is still found.
  if (const RuntimeFolderRecord record(false); record.Open()) {
    if (std::string folder = record.Folder(); !folder.empty()) return folder + PathDelimiter;
  }
  const std::string usual = TempDir() + "sonnetrix-" + std::to_string(geteuid());
  // Someone else may have made it first (or planted a link): only trust what checks out.
  if ((mkdir(usual.c_str(), 0700) == 0 || errno == EEXIST) && UsableRuntimeFolder(usual))
    return usual + PathDelimiter;
  RuntimeFolderRecord record(true);
  if (!record.Open()) return {};
  // Another start may have recorded one since we looked.
  if (std::string folder = record.Folder(); !folder.empty()) return folder + PathDelimiter;
  const std::string folder = MakeUniqueRuntimeFolder();
  if (folder.empty()) return {};
  if (!record.Record(folder)) {
    // Unrecorded, a later start could not find it: the instances would not see each other.
    rmdir(folder.c_str());
    return {};
  }
  return folder + PathDelimiter;
}

bool SameFile(const std::string& a, const std::string& b) {
  const auto ia = FileIdOf(a);
  return ia && ia == FileIdOf(b);
}

std::optional<FileId> FileIdOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino)};
}

std::string ResolvedPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path current = fs::absolute(path, error);
  if (error) return path;
  // weakly_canonical stops at the deepest existing folder and keeps a dangling link's own name.
  // Follow such links by their text first, as open(O_CREAT) does, within the system's hop limit.
  constexpr int kMaxLinkHops = 40;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info {};
    if (stat(current.c_str(), &info) == 0) break;  // it exists: canonical below
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;  // a new name
    fs::path target = fs::read_symlink(current, error);
    if (error) break;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  fs::path resolved = fs::weakly_canonical(current, error);
  return error ? path : resolved.string();
}

bool NamesNonRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

}  // namespace sonnetrix
