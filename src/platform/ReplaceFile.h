#pragma once

#include <string>
#include <string_view>

namespace sonnetrix {

// Writes `bytes` to a new sibling of `path` and renames it into place, so whatever stood at
// `path` (a file, a link) is replaced as a whole and never followed, and no reader ever sees a
// half-written file. The new file is readable by its owner only. False when the file could not
// be written or renamed; nothing is left behind then and `path` is unchanged.
bool ReplaceFile(const std::string& path, std::string_view bytes);

}  // namespace sonnetrix
