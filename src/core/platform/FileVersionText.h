#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/VersionStamp.h"

namespace sonnetrix {

using VersionStampReader = std::function<std::optional<ProductVersion>(const std::string&)>;

// The product version stamped into the library file at `path`, as "major.minor.build. revision"
// (9.0.0.3250 reads "9.0.0. 3250"); empty for a missing file or one without a stamp. The
// library is never loaded for this.
std::string FileVersionText(const std::string& path,
                            const VersionStampReader& readStamp = ReadVersionStamp);

}  // namespace sonnetrix
