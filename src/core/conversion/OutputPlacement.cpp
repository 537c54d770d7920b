#include "conversion/OutputPlacement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

std::string ClaimNumberedName(const std::string& path,
                              const std::function<bool(const std::string&)>& taken) {
  for (unsigned n = 2; n < 10000; ++n) {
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

std::string TemporaryNameFor(const std::string& outputPath) {
  return ExtractFilePath(outputPath) + "." + ExtractFileName(outputPath) + ".sonnetrix-partial";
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

bool CreateFreshFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool PlaceOutput(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: link and unlink never replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace sonnetrix
