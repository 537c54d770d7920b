#include "platform/SingleInstance.h"

#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace sonnetrix {

namespace {

// True when `fd` is still the file at `path`: the holder before us may have removed the file
// (on its way out) between our open and our flock, and a lock on a removed file locks nothing.
bool StillAtPath(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

SingleInstanceLock::SingleInstanceLock(const std::string& name) {
  folder_ = PrivateRuntimeDir();
  if (folder_.empty()) return;
  path_ = folder_ + name + ".lock";
  // Each turn that finds the file replaced lost a race with a holder leaving; a few are plenty.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // O_NOFOLLOW: the folder is ours, but never follow a link in it either. O_CLOEXEC keeps the
    // lock out of child processes, which would otherwise hold it after we die.
    const int fd =
        open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return;
    // The kernel drops a flock with the last descriptor, so a crashed instance never blocks.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(fd);
      if (error == EWOULDBLOCK) state_ = State::HeldElsewhere;
      return;
    }
    if (StillAtPath(fd, path_)) {
      fd_ = fd;
      state_ = State::Acquired;
      return;
    }
    close(fd);
  }
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ < 0) return;
  // Removed before it is unlocked: a start that opened this file meanwhile finds it gone once it
  // gets the lock, and takes a new one.
  unlink(path_.c_str());
  close(fd_);
}

}  // namespace sonnetrix
