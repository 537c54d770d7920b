#include "platform/SingleInstance.h"

#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace sonnetrix {

SingleInstanceLock::SingleInstanceLock(const std::string& name) {
  const std::string folder = PrivateRuntimeDir();
  if (folder.empty()) return;
  const std::string path = folder + name + ".lock";
  // O_NOFOLLOW: the folder is ours, but never follow a link in it either. O_CLOEXEC keeps the
  // lock out of child processes, which would otherwise hold it after we die.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // The kernel drops a flock with the last descriptor, so a crashed instance never blocks.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) close(fd_);  // the file stays: removing it would race with a starting instance
}

}  // namespace sonnetrix
