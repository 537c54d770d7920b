// Wavtomp3, the MP3 adapter's module (the original design's name).
#pragma once

#include <cstdint>
#include <string>

#include "encoders/EncodedOutput.h"
#include "encoders/EncoderLibrary.h"
#include "lame_enc/lame_enc.h"
#include "platform/Paths.h"

namespace sonnetrix {

// Turns a stream of 16-bit PCM samples into one MP3 file through lame_enc.so, loaded at run time.
// One instance serves one output file and is used by one thread. Messages are captioned
// "Lame Encoder".
class WavToMp3 {
 public:
  // Loads the library from `libraryDir` (then the system's search) and resolves its functions;
  // reports the first thing missing. Never fails outright: a missing piece makes Open fail.
  explicit WavToMp3(const std::string& libraryDir = ExeDir());
  ~WavToMp3();
  WavToMp3(const WavToMp3&) = delete;
  WavToMp3& operator=(const WavToMp3&) = delete;

  // mode: 1 stereo, 2 joint stereo, 3 dual channel, 4 mono. Returns the chunk size in bytes of
  // 16-bit samples to pass per EncodeChunk, or -1.
  std::int32_t Open(const std::string& outputPath, std::uint32_t sampleRate, std::int32_t mode,
                    std::uint32_t bitrate, bool copyright, bool crc, bool original, bool priv);
  // Interleaved 16-bit samples occupying `byteCount` bytes (an odd last byte is ignored). Returns
  // the MP3 bytes written for this chunk, or -1.
  std::int32_t EncodeChunk(const std::int16_t* samples, std::uint32_t byteCount);
  // Flushes the encoder, writes its last bytes, releases stream, buffer and file. False when the
  // final flush failed or any output failed to reach the file.
  bool Close();
  // "lame-enc " and the engine's major.minor version.
  std::string GetVersionText();

  // The allowed MPEG bit rate a request maps to (kbit/s).
  static std::uint16_t MapBitrate(std::uint32_t kbps);

 private:
  bool Usable() const;

  EncoderLibrary library_;
  BEINITSTREAM beInitStream_ = nullptr;
  BEENCODECHUNK beEncodeChunk_ = nullptr;
  BEVERSION beVersion_ = nullptr;
  BEDEINITSTREAM beDeinitStream_ = nullptr;
  BECLOSESTREAM beCloseStream_ = nullptr;
  HBE_STREAM stream_ = 0;
  bool streamOpen_ = false;
  EncodedOutput output_;
};

}  // namespace sonnetrix
