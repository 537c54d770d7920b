#include "platform/ReplaceFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace sonnetrix {

bool ReplaceFile(const std::string& path, std::string_view bytes) {
  std::vector<char> temp(path.begin(), path.end());
  for (char c : std::string_view(".XXXXXX")) temp.push_back(c);
  temp.push_back('\0');
  // mkstemp creates the sibling exclusively (O_EXCL, mode 0600): nothing standing there is used.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      ok = false;
  }
  ok = close(fd) == 0 && ok;
  // rename replaces a link at `path` itself, not what it points to.
  if (ok && std::rename(temp.data(), path.c_str()) == 0) return true;
  unlink(temp.data());
  return false;
}

}  // namespace sonnetrix
