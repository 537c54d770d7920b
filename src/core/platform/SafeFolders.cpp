#include "platform/SafeFolders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Paths.h"

namespace sonnetrix {

namespace {

// How often one step is tried again when what stands at a name changes under it (created, removed
// or replaced by another process between the look and the open).
constexpr int kStepAttempts = 8;

const char* const kForeignLink = "another user's link in a shared folder, not followed";

}  // namespace

bool MayFollowLink(const struct stat& folder, const struct stat& link) {
  const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

bool MayFollowLink(const std::string& path, const struct stat& link) {
  struct stat folder;
  const std::string parent = ExtractFilePath(path);
  if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0) return false;
  return MayFollowLink(folder, link);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FolderHandle OpenFolderSafely(const std::string& folder, bool create, std::string& problem) {
  const bool absolute = !folder.empty() && folder.front() == '/';
  FolderHandle current(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) {
    problem = std::strerror(errno);
    return {};
  }
  std::string walked = absolute ? "/" : "";
  std::size_t start = 0;
  while (start < folder.size()) {
    std::size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    const std::string name = folder.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    walked += name;
    const auto fail = [&](const std::string& why) {
      problem = "'" + walked + "'" + why;
      return FolderHandle();
    };
    const auto failErrno = [&](int error) {
      return fail(std::string(": ") + std::strerror(error));
    };
    bool entered = false;
    for (int attempt = 0; attempt < kStepAttempts && !entered; ++attempt) {
      struct stat st;
      if (::fstatat(current.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || !create) return failErrno(errno);
        if (::mkdirat(current.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
          return failErrno(errno);
        }
        continue;  // enter what now stands there, looked at again
      }
      int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
      if (S_ISLNK(st.st_mode)) {
        struct stat here;
        if (::fstat(current.fd(), &here) != 0) return failErrno(errno);
        if (!MayFollowLink(here, st)) return fail(std::string(": ") + kForeignLink);
        // A link this rule lets through cannot be swapped by another user: in a shared folder
        // only its owner or the folder's may remove it.
      } else if (S_ISDIR(st.st_mode)) {
        flags |= O_NOFOLLOW;  // still the folder just looked at, not a link put there meanwhile
      } else {
        return failErrno(ENOTDIR);
      }
      const int fd = ::openat(current.fd(), name.c_str(), flags);
      if (fd < 0) {
        if (S_ISLNK(st.st_mode)) {
          return errno == ENOENT && create ? fail(" is a link that leads nowhere")
                                           : failErrno(errno);
        }
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // changed meanwhile
        return failErrno(errno);
      }
      FolderHandle next(fd);
      struct stat opened;
      // O_PATH with O_NOFOLLOW opens a link itself rather than failing: a folder it must be.
      if (::fstat(next.fd(), &opened) != 0 || !S_ISDIR(opened.st_mode)) continue;
      current = std::move(next);
      entered = true;
    }
    if (!entered) return fail(" keeps changing while it is opened");
    walked += '/';
  }
  return current;
}

int OpenFileSafely(const FolderHandle& at, const std::string& name, int extraFlags,
                   std::string& problem) {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | extraFlags;
  const auto isLink = [&](struct stat& st) {
    return ::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  };
  for (int attempt = 0; attempt < kStepAttempts; ++attempt) {
    struct stat link;
    if (isLink(link)) {
      struct stat here;
      if (::fstat(at.fd(), &here) != 0) {
        problem = std::strerror(errno);
        return -1;
      }
      if (!MayFollowLink(here, link)) {
        problem = kForeignLink;
        return -1;
      }
      // A link this rule lets through cannot be swapped by another user (see OpenFolderSafely).
      const int fd = ::openat(at.fd(), name.c_str(), flags, 0666);
      if (fd < 0) problem = std::strerror(errno);
      return fd;
    }
    const int fd = ::openat(at.fd(), name.c_str(), flags | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      // The kernel's companion rule (fs.protected_regular): in a shared folder another user's
      // file is not this process's to write, unless the folder is that user's.
      struct stat file, here;
      if (::fstat(fd, &file) == 0 && ::fstat(at.fd(), &here) == 0 && S_ISREG(file.st_mode) &&
          !MayFollowLink(here, file)) {
        ::close(fd);
        problem = "another user's file in a shared folder, not written";
        return -1;
      }
      return fd;
    }
    const int error = errno;
    // A link put there meanwhile: looked at again. (Some kernels refuse O_CREAT | O_NOFOLLOW on
    // a link with EACCES rather than ELOOP.)
    if (isLink(link)) continue;
    problem = std::strerror(error);
    return -1;
  }
  problem = "keeps changing while it is opened";
  return -1;
}

}  // namespace sonnetrix
