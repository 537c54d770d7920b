#pragma once

#include <cstdint>
#include <string>

#include "platform/Library.h"
#include "platform/Paths.h"

namespace sonnetrix {

// Turns a stream of 16-bit PCM samples into one WMA file through wmaudsdk.so, whose writer
// object creates and writes the file itself. Messages are captioned "WMA Audio SDK".
class WavToWma {
 public:
  explicit WavToWma(const std::string& libraryDir = ExeDir());
  ~WavToWma();
  WavToWma(const WavToWma&) = delete;
  WavToWma& operator=(const WavToWma&) = delete;

  // Returns the chunk size in bytes of 16-bit samples, or -1.
  std::int32_t Open(const std::string& outputPath, std::uint32_t sampleRate, std::uint32_t channels,
                    std::uint32_t bitrate);
  bool EncodeChunk(const std::int16_t* samples, std::uint32_t byteCount);
  bool Close();

 private:
  SharedLibrary library_;
  void* createWriter_ = nullptr;
};

}  // namespace sonnetrix
