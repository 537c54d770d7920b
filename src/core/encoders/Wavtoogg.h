#pragma once

#include <cstdint>
#include <string>

#include "encoders/EncodedOutput.h"
#include "encoders/EncoderLibrary.h"
#include "platform/Paths.h"
#include "vorbis/vorbis.h"

namespace sonnetrix {

// Turns a stream of 16-bit PCM samples into one Ogg Vorbis file through vorbis.so, loaded at run
// time; the encoded bytes that the library hands back are written to the file here. One instance
// serves one output file and is used by one thread. Messages are captioned "vorbis".
class WavToOgg {
 public:
  // Loads the library from `libraryDir` (then the system's search) and resolves its functions;
  // reports the first thing missing. Never fails outright: a missing piece makes Open fail.
  explicit WavToOgg(const std::string& libraryDir = ExeDir());
  ~WavToOgg();
  WavToOgg(const WavToOgg&) = delete;
  WavToOgg& operator=(const WavToOgg&) = delete;

  // channels: 1 or 2; quality: 0.1 to 1.0 (the level of the options times 0.1). Returns the chunk
  // size in bytes of 16-bit samples to pass per EncodeChunk, or -1.
  std::int32_t Open(const std::string& outputPath, std::uint32_t sampleRate, std::uint32_t channels,
                    float quality);
  // Interleaved 16-bit samples occupying `byteCount` bytes (an odd last byte is ignored), passed to
  // the library without a copy. False when the library failed or the output did not reach the file
  // (reported); the caller then stops feeding.
  bool EncodeChunk(const std::int16_t* samples, std::uint32_t byteCount);
  // Flushes the encoder, writes its last bytes, releases stream, buffer and file. False when the
  // file is incomplete: the flush failed or any output did not reach the file (already reported).
  bool Close();

 private:
  bool Usable() const;

  EncoderLibrary library_;
  VBVERSION vbVersion_ = nullptr;  // must exist; never called
  VBENCOPEN vbEncOpen_ = nullptr;
  VBENCWRITE vbEncWrite_ = nullptr;
  VBENCCLOSE vbEncClose_ = nullptr;
  HVB_STREAM stream_ = 0;
  bool streamOpen_ = false;
  EncodedOutput output_;
};

}  // namespace sonnetrix
