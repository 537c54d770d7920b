#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace sonnetrix {

// Writes `bytes` to a new sibling of `path`, flushes it to the disk and renames it into place, so
// whatever stood at `path` (a file, a link) is replaced as a whole and never followed, and no
// reader ever sees a half-written file. The new file takes the permission bits and, where the
// process may give them, the owner of `like`; without `like` it is created with `newMode` (less
// the umask). False when the file could not be written or renamed; nothing is left behind then
// and `path` is unchanged.
bool ReplaceFile(const std::string& path, std::string_view bytes, const struct stat* like = nullptr,
                 mode_t newMode = 0600);

}  // namespace sonnetrix
