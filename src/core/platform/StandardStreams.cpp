/*
 * Fills closed descriptors 0 to 2 with /dev/null and ignores SIGPIPE; separately, turns control
 * bytes in text into visible hex.
 */
#include "platform/StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace sonnetrix {

bool PrepareStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Left closed, this number could go to a later open, which would then receive standard stream
    // traffic.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open by now.
    const int null = open("/dev/null", O_RDWR);
    if (null == -1) return false;
    if (null != fd) {
      const bool moved = dup2(null, fd) == fd;
      close(null);
      if (!moved) return false;
    }
  }
  // Writing to a pipe without readers now fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned keeps UTF-8 bytes from 0x80 up from comparing as negative, so they pass unchanged.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      // Four characters and the NUL: a newline becomes \x0A.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace sonnetrix
