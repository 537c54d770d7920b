#include <string>

#include "platform/FileVersionText.h"

namespace sonnetrix {

std::string FileVersionText(const std::string& path, const VersionStampReader& readStamp) {
  const std::optional<ProductVersion> version = readStamp(path);
  if (!version) return {};
  const auto& [major, minor, build, revision] = *version;
  // A point and a blank before the revision, a bare point elsewhere.
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + ". " +
         std::to_string(revision);
}

}  // namespace sonnetrix
