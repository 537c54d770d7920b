#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonnetrix::test {

// Builds RIFF/WAVE files byte by byte, so a test can shape any header it needs.
class RiffBuilder {
 public:
  RiffBuilder& Raw(std::string_view bytes);  // appended as they are
  RiffBuilder& Raw(const std::vector<std::uint8_t>& bytes);
  RiffBuilder& U8(std::uint8_t v);
  RiffBuilder& U16(std::uint16_t v);  // little-endian
  RiffBuilder& U32(std::uint32_t v);
  // "RIFF", size (patched by Bytes() to total size - 8 unless given), "WAVE".
  RiffBuilder& Preamble();
  // "fmt " chunk. `chunkSize` 16, 18 or 40; the extension bytes are zero unless `extension` given.
  RiffBuilder& Fmt(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                   std::uint16_t bitsPerSample, std::uint32_t chunkSize = 16,
                   const std::vector<std::uint8_t>& extension = {});
  // WAVE_FORMAT_EXTENSIBLE "fmt " chunk (size 40) whose sub-format GUID starts with `subFormat`
  // (1 PCM, 3 float).
  RiffBuilder& FmtExtensible(std::uint16_t channels, std::uint32_t sampleRate,
                             std::uint16_t bitsPerSample, std::uint16_t subFormat);
  // Any chunk; a pad byte follows an odd-sized body when `pad` is true.
  RiffBuilder& Chunk(std::string_view id, const std::vector<std::uint8_t>& body, bool pad = true);
  // A "data" header claiming `declaredSize` bytes followed by `samples` (which may be shorter or
  // longer than declared).
  RiffBuilder& Data(const std::vector<std::uint8_t>& samples, std::uint32_t declaredSize);
  RiffBuilder& Data(const std::vector<std::uint8_t>& samples);

  std::vector<std::uint8_t> Bytes() const;
  void Save(const std::filesystem::path& path) const;

 private:
  std::vector<std::uint8_t> bytes_;
  bool patchRiffSize_ = false;
};

// Interleaved 16-bit sine tone; every channel carries the same tone.
std::vector<std::int16_t> Tone16(double frequency, std::uint32_t sampleRate, unsigned channels,
                                 std::size_t frames, double amplitude = 0.5);
// Interleaved 8-bit unsigned sine tone.
std::vector<std::uint8_t> Tone8(double frequency, std::uint32_t sampleRate, unsigned channels,
                                std::size_t frames, double amplitude = 0.5);
std::vector<std::uint8_t> LittleEndianBytes(const std::vector<std::int16_t>& samples);

// Writes a canonical PCM WAV file holding a tone: 8 or 16 bits, any channel count.
void WriteToneWav(const std::filesystem::path& path, std::uint32_t sampleRate, unsigned channels,
                  unsigned bitsPerSample, double seconds, double frequency = 1000.0);

// Writes a canonical 16-bit PCM header declaring `dataBytes` and that many zero bytes after it,
// stored sparsely: a multi-gigabyte source costs no disk space.
void WriteSparseWav(const std::filesystem::path& path, std::uint16_t channels,
                    std::uint32_t sampleRate, std::uint32_t dataBytes);

// A fresh folder removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace sonnetrix::test
