#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace sonnetrix {

namespace {

// A folder is private when it is a real folder (not a link), owned by us, and nobody else may
// create or replace entries in it.
bool IsPrivateFolder(const std::string& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The per-user folder that holds the lock file: $XDG_RUNTIME_DIR when it is private, else
// /tmp/sonnetrix-<uid> (created 0700 on first use). Empty when neither can be trusted.
std::string RuntimeFolder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    if (IsPrivateFolder(xdg)) return xdg;
  }
  std::string folder = "/tmp/sonnetrix-" + std::to_string(geteuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Someone else may have made it first (or planted a link): only trust what checks out.
  return IsPrivateFolder(folder) ? folder : std::string{};
}

}  // namespace

SingleInstanceLock::SingleInstanceLock(const std::string& name) {
  const std::string folder = RuntimeFolder();
  if (folder.empty()) return;
  const std::string path = folder + "/" + name + ".lock";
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
