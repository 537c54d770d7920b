#pragma once

#include <cstdint>
#include <string>

#include "platform/Library.h"
#include "platform/Paths.h"

namespace sonnetrix {

// Turns a stream of 16-bit PCM samples into one Ogg Vorbis file through vorbis.so. Messages are
// captioned "vorbis".
class WavToOgg {
 public:
  explicit WavToOgg(const std::string& libraryDir = ExeDir());
  ~WavToOgg();
  WavToOgg(const WavToOgg&) = delete;
  WavToOgg& operator=(const WavToOgg&) = delete;

  // Returns the chunk size in bytes of 16-bit samples, or -1.
  std::int32_t Open(const std::string& outputPath, std::uint32_t sampleRate, std::uint32_t channels,
                    float quality);
  bool EncodeChunk(const std::int16_t* samples, std::uint32_t byteCount);
  bool Close();

 private:
  SharedLibrary library_;
  void* vbVersion_ = nullptr;
  void* vbEncOpen_ = nullptr;
  void* vbEncWrite_ = nullptr;
  void* vbEncClose_ = nullptr;
};

}  // namespace sonnetrix
