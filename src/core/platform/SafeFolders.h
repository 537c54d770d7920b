#pragma once

#include <sys/stat.h>

#include <string>

namespace sonnetrix {

// The kernel's rule for links in shared folders (fs.protected_symlinks), kept whatever the kernel
// is set to, and also where the kernel would not apply it (a rename to a link's resolved target, a
// folder entered through a link): in a folder that is sticky and that anyone may write, a link is
// followed only when it is this user's or the folder owner's. Anywhere else every link may be.
// `folder` is the folder the link stands in, `link` the link itself (lstat).
bool MayFollowLink(const struct stat& folder, const struct stat& link);
// The same for the link at `path`, whose folder is looked up by name.
bool MayFollowLink(const std::string& path, const struct stat& link);

// An open folder (O_PATH), closed with the object.
class FolderHandle {
 public:
  FolderHandle() = default;
  explicit FolderHandle(int fd) : fd_(fd) {}
  FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `folder` one name at a time from the root (or the working folder), each step relative to
// the folder the previous one opened, so that what is checked is what is entered. A link on the way
// is entered only when MayFollowLink allows it; with `create`, folders that do not exist are made
// (0777 less the umask) and entered. On failure the handle is empty and `problem` says why, naming
// the step that failed.
FolderHandle OpenFolderSafely(const std::string& folder, bool create, std::string& problem);

// Opens (creating when absent) the file `name` in the folder `at` for reading and appending,
// without truncating it: a link there is followed only when MayFollowLink allows it, and a link
// that it does not allow is refused, not replaced; so is another user's file in a shared folder
// (by the same owner rule). -1 with `problem` set on failure.
int OpenFileSafely(const FolderHandle& at, const std::string& name, int extraFlags,
                   std::string& problem);

}  // namespace sonnetrix
