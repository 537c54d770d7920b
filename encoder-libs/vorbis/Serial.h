// A stream's Ogg serial number, from its content: FNV-1a over the header pages as made with serial
// number 0 (settings and comments) and over the first call's samples, so that one source converts
// to the same bytes every time while different sources get different numbers. Segmented and plain
// streams take it alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorbis_lib {

class SerialHash {
 public:
  void Mix(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) h_ = (h_ ^ bytes[i]) * 1099511628211ull;
  }
  uint32_t Serial() const { return static_cast<uint32_t>((h_ ^ (h_ >> 32)) & 0x7FFFFFFF); }

 private:
  uint64_t h_ = 14695981039346656037ull;
};

}  // namespace vorbis_lib
