#pragma once

#include <cstdint>
#include <string>

#include "encoders/EncoderLibrary.h"
#include "platform/Paths.h"
#include "wmaudsdk/wmaudsdk.h"

namespace sonnetrix {

// Turns a stream of 16-bit PCM samples into one WMA file through wmaudsdk.so, whose writer
// object creates and writes the file itself. One instance serves one output file and is used by
// one thread. Messages are captioned "WMA Audio SDK".
class WavToWma {
 public:
  // Loads the library from `libraryDir` (then the system's search) and resolves
  // WMAudioCreateWriter; reports what is missing. A missing piece makes Open fail silently.
  explicit WavToWma(const std::string& libraryDir = ExeDir());
  // Flushes and releases a writer still held, then unloads the library.
  ~WavToWma();
  WavToWma(const WavToWma&) = delete;
  WavToWma& operator=(const WavToWma&) = delete;

  // Creates the writer for `outputPath` with the input's rate and channels; the output is always
  // asked for at 44100 Hz stereo and `bitrate` bit/s. Returns the chunk size in bytes of 16-bit
  // samples (16384), or -1.
  std::int32_t Open(const std::string& outputPath, std::uint32_t sampleRate, std::uint32_t channels,
                    std::uint32_t bitrate);
  // Hands the caller's bytes to the writer as they are. False when the writer refused them (a
  // failed write to the file included); no message.
  bool EncodeChunk(const std::int16_t* samples, std::uint32_t byteCount);
  // Flushes and releases the writer. False when the flush failed; the writer is then kept, and
  // destruction tries once more.
  bool Close();

 private:
  EncoderLibrary library_;
  WMAUDIOCREATEWRITER createWriter_ = nullptr;
  IWMAudioWriter* writer_ = nullptr;  // the one reference the adapter owns
};

// UTF-8 text to NUL-terminated UTF-16. Bytes that do not form UTF-8 travel as U+DC80..U+DCFF, one
// per byte, as wmaudsdk.h expects, so any file name survives.
std::u16string PathToUtf16(const std::string& path);

}  // namespace sonnetrix
