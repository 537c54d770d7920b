#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace sonnetrix {

// A library file's product version: major, minor, build, revision.
using ProductVersion = std::array<std::uint16_t, 4>;

// Reads the product version stamped into a library file without loading or running it. Nothing
// for a missing file, a folder, or a file without a (well-formed) stamp.
std::optional<ProductVersion> ReadVersionStamp(const std::string& path);

}  // namespace sonnetrix
