#include "platform/VersionStamp.h"

namespace sonnetrix {

// Placeholder until the stamp format lands with wmaudsdk.so: no file carries a stamp.
std::optional<ProductVersion> ReadVersionStamp(const std::string&) {
  return std::nullopt;
}

}  // namespace sonnetrix
