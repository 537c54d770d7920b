#pragma once

// The temporary files outputs are written under until they are complete, as a test looks for them
// in an output folder while a run goes on or after it ended.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "conversion/OutputPlacement.h"

namespace sonnetrix::test {

// The temporary files in `folder` (not below it), in no particular order.
inline std::vector<std::string> TemporaryFilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (IsTemporaryName(entry.path().filename().string())) found.push_back(entry.path().string());
  }
  return found;
}

// How many temporary files in `folder` hold at least `bytes`: outputs well begun.
inline std::size_t TemporaryFilesOfAtLeast(const std::filesystem::path& folder,
                                           std::uintmax_t bytes) {
  std::size_t count = 0;
  for (const std::string& path : TemporaryFilesIn(folder)) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size >= bytes) ++count;
  }
  return count;
}

}  // namespace sonnetrix::test
