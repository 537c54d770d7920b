/*
 * Makes the WAV files and temporary folders that tests work on. RiffBuilder gathers bytes in the
 * order of the calls, and Bytes() fills in the RIFF size on a copy, so a builder can be extended
 * and saved again. The tone functions compute samples, and 16-bit ones pass through
 * LittleEndianBytes() before they enter a chunk. WriteToneWav() joins these steps for ordinary
 * files, while WriteSparseWav() writes a header and leaves the silence to the file system. TempDir
 * owns a folder for such files until it goes out of scope.
 */
#include "support/WavFixture.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <system_error>

namespace sonnetrix::test {

RiffBuilder& RiffBuilder::Raw(std::string_view bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

RiffBuilder& RiffBuilder::Raw(const std::vector<std::uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

RiffBuilder& RiffBuilder::U8(std::uint8_t v) {
  bytes_.push_back(v);
  return *this;
}

RiffBuilder& RiffBuilder::U16(std::uint16_t v) {
  bytes_.push_back(static_cast<std::uint8_t>(v & 0xFF));
  bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  return *this;
}

RiffBuilder& RiffBuilder::U32(std::uint32_t v) {
  // Lowest byte first: 44100 (0xAC44) becomes 44 AC 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    bytes_.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
  }
  return *this;
}

// The size is written as 0 here and patched in Bytes(); a test that wants a wrong RIFF size
// writes the preamble itself with Raw/U32.
RiffBuilder& RiffBuilder::Preamble() {
  // Call this before anything else is added: Bytes() patches offsets 4 to 7, whatever stands
  // there.
  Raw("RIFF").U32(0).Raw("WAVE");
  patchRiffSize_ = true;
  return *this;
}

RiffBuilder& RiffBuilder::Fmt(std::uint16_t formatTag, std::uint16_t channels,
                              std::uint32_t sampleRate, std::uint16_t bitsPerSample,
                              std::uint32_t chunkSize, const std::vector<std::uint8_t>& extension) {
  // Bytes per frame across the channels: 2 channels of 16 bits give 4, and at 44100 Hz a byte rate
  // of 176400.
  const std::uint32_t blockAlign = channels * bitsPerSample / 8;
  Raw("fmt ").U32(chunkSize);
  U16(formatTag).U16(channels).U32(sampleRate).U32(sampleRate * blockAlign);
  U16(static_cast<std::uint16_t>(blockAlign)).U16(bitsPerSample);
  // The 16 bytes above are the basic format; the rest up to `chunkSize` comes from `extension`,
  // filled up with zeros or cut so that the body matches its declared size.
  for (std::uint32_t i = 16; i < chunkSize; ++i) {
    const std::size_t at = i - 16;
    U8(at < extension.size() ? extension[at] : 0);
  }
  return *this;
}

RiffBuilder& RiffBuilder::FmtExtensible(std::uint16_t channels, std::uint32_t sampleRate,
                                        std::uint16_t bitsPerSample, std::uint16_t subFormat) {
  // Speaker positions: front centre for mono, front left and right for stereo, 5.1 for six
  // channels. Other counts keep 0, which assigns no speakers.
  std::uint32_t mask = 0;
  switch (channels) {
    case 1:
      mask = 0x4;
      break;
    case 2:
      mask = 0x3;
      break;
    case 6:
      mask = 0x3F;
      break;
    default:
      break;
  }
  std::vector<std::uint8_t> ext;
  auto put16 = [&ext](std::uint16_t v) {
    ext.push_back(v & 0xFF);
    ext.push_back(v >> 8);
  };
  auto put32 = [&ext](std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) ext.push_back((v >> shift) & 0xFF);
  };
  // Counts the bytes after itself: 2 + 4 + 16 = 22. With its own two that makes 24, which added to
  // the basic 16 gives the chunk size of 40 passed below.
  put16(22);             // cbSize
  put16(bitsPerSample);  // valid bits per sample
  put32(mask);
  put32(subFormat);  // KSDATAFORMAT_SUBTYPE_*: {xxxxxxxx-0000-0010-8000-00AA00389B71}
  for (std::uint8_t b : {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) {
    ext.push_back(b);
  }
  return Fmt(0xFFFE, channels, sampleRate, bitsPerSample, 40, ext);
}

RiffBuilder& RiffBuilder::Chunk(std::string_view id, const std::vector<std::uint8_t>& body,
                                bool pad) {
  Raw(id).U32(static_cast<std::uint32_t>(body.size())).Raw(body);
  // The pad byte is not part of the declared size: a body of 3 bytes declares 3 and takes 4.
  // Without it the next chunk starts at an odd offset, where readers do not look.
  if (pad && body.size() % 2 == 1) U8(0);
  return *this;
}

// Unlike Chunk(), adds no pad byte after an odd number of bytes, so pad by hand if another chunk
// is to follow.
RiffBuilder& RiffBuilder::Data(const std::vector<std::uint8_t>& samples,
                               std::uint32_t declaredSize) {
  return Raw("data").U32(declaredSize).Raw(samples);
}

RiffBuilder& RiffBuilder::Data(const std::vector<std::uint8_t>& samples) {
  return Data(samples, static_cast<std::uint32_t>(samples.size()));
}

std::vector<std::uint8_t> RiffBuilder::Bytes() const {
  std::vector<std::uint8_t> out = bytes_;
  // A builder without Preamble() is returned untouched, which lets it serve for chunk bodies and
  // for headers with a size of their own.
  if (patchRiffSize_ && out.size() >= 8) {
    const auto size = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>((size >> (8 * i)) & 0xFF);
  }
  return out;
}

void RiffBuilder::Save(const std::filesystem::path& path) const {
  const std::vector<std::uint8_t> out = Bytes();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // One check covers a failed open too, since the stream stays in its failed state through the
  // write.
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::int16_t> Tone16(double frequency, std::uint32_t sampleRate, unsigned channels,
                                 std::size_t frames, double amplitude) {
  std::vector<std::int16_t> out;
  out.reserve(frames * channels);
  const double step = 2 * std::numbers::pi * frequency / sampleRate;
  for (std::size_t i = 0; i < frames; ++i) {
    // `amplitude` must stay within 0 to 1 to fit 16 bits. At 1000 Hz and 8000 samples a second,
    // frame 2 is the crest, and amplitude 0.5 gives 16384.
    const auto v = static_cast<std::int16_t>(std::lround(32767.0 * amplitude * std::sin(step * i)));
    out.insert(out.end(), channels, v);
  }
  return out;
}

std::vector<std::uint8_t> Tone8(double frequency, std::uint32_t sampleRate, unsigned channels,
                                std::size_t frames, double amplitude) {
  std::vector<std::uint8_t> out;
  out.reserve(frames * channels);
  const double step = 2 * std::numbers::pi * frequency / sampleRate;
  for (std::size_t i = 0; i < frames; ++i) {
    // Unsigned 8-bit samples rest at 128, so amplitude 0.5 swings between 64 and 192.
    const auto v =
        static_cast<std::uint8_t>(128 + std::lround(127.0 * amplitude * std::sin(step * i)));
    out.insert(out.end(), channels, v);
  }
  return out;
}

std::vector<std::uint8_t> LittleEndianBytes(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 2);
  for (std::int16_t s : samples) {
    // Made unsigned first so that the shift works on the bit pattern: -2 is 0xFFFE and is stored
    // as FE FF.
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(u & 0xFF);
    out.push_back(u >> 8);
  }
  return out;
}

void WriteToneWav(const std::filesystem::path& path, std::uint32_t sampleRate, unsigned channels,
                  unsigned bitsPerSample, double seconds, double frequency) {
  if (bitsPerSample != 8 && bitsPerSample != 16) {
    throw std::invalid_argument("WriteToneWav writes 8 or 16 bits");
  }
  // Rounded, so that a product falling just short of a whole number does not lose a frame.
  const auto frames = static_cast<std::size_t>(std::llround(seconds * sampleRate));
  const std::vector<std::uint8_t> samples =
      bitsPerSample == 8 ? Tone8(frequency, sampleRate, channels, frames)
                         : LittleEndianBytes(Tone16(frequency, sampleRate, channels, frames));
  RiffBuilder()
      .Preamble()
      .Fmt(1, static_cast<std::uint16_t>(channels), sampleRate,
           static_cast<std::uint16_t>(bitsPerSample))
      .Data(samples)
      .Save(path);
}

void WriteSparseWav(const std::filesystem::path& path, std::uint16_t channels,
                    std::uint32_t sampleRate, std::uint32_t dataBytes) {
  RiffBuilder header;
  // Written by hand because Preamble() would have the size patched to that of the header alone.
  // The sum is taken in 64 bits and held at 0xFFFFFFFF, since 36 + `dataBytes` can exceed 32 bits.
  header.Raw("RIFF")
      .U32(static_cast<std::uint32_t>(std::min<std::uint64_t>(36ull + dataBytes, 0xFFFFFFFFull)))
      .Raw("WAVE")
      .Fmt(1, channels, sampleRate, 16)
      .Raw("data")
      .U32(dataBytes);
  header.Save(path);
  // Growing the file past its 44 header bytes makes the rest read as zeros, which is silence in
  // 16-bit PCM.
  std::filesystem::resize_file(path, 44ull + dataBytes);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sonnetrix-test-XXXXXX").string();
  // Replaces the X characters in place, so `pattern` must be a writable string; afterwards it
  // holds the real path. The folder is created with mode 0700.
  if (!mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Takes the non-throwing overload, because an exception leaving a destructor would end the test
  // program. A folder that cannot be removed stays behind silently.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace sonnetrix::test
