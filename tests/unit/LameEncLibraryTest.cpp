// The real lame_enc.so (encoder-libs/lame_enc), driven through dlopen exactly as the MP3 adapter
// drives it, and its output read back by FFmpeg and by our own walk over the frame headers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lame_enc/lame_enc.h"
#include "support/Decode.h"
#include "support/WavFixture.h"

namespace sonnetrix::test {
namespace {

// The library as built: beside this test executable, in build/bin. Loaded once, kept loaded.
struct LameEnc {
  BEINITSTREAM init = nullptr;
  BEENCODECHUNK encode = nullptr;
  BEDEINITSTREAM deinit = nullptr;
  BECLOSESTREAM close = nullptr;
  BEVERSION version = nullptr;
};

const LameEnc& Lib() {
  static const LameEnc lib = [] {
    const auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lame_enc.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
      return LameEnc{};
    }
    return LameEnc{reinterpret_cast<BEINITSTREAM>(dlsym(handle, "beInitStream")),
                   reinterpret_cast<BEENCODECHUNK>(dlsym(handle, "beEncodeChunk")),
                   reinterpret_cast<BEDEINITSTREAM>(dlsym(handle, "beDeinitStream")),
                   reinterpret_cast<BECLOSESTREAM>(dlsym(handle, "beCloseStream")),
                   reinterpret_cast<BEVERSION>(dlsym(handle, "beVersion"))};
  }();
  return lib;
}

class LameEncLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    const LameEnc& lib = Lib();
    ASSERT_TRUE(lib.init && lib.encode && lib.deinit && lib.close && lib.version)
        << "lame_enc.so lacks one of the five functions";
  }
};

struct Flags {
  bool crc = false, copyright = false, original = false, priv = false;
};

BE_CONFIG Mp3Config(std::uint32_t rate, std::uint8_t mode, std::uint16_t kbps, Flags flags = {}) {
  BE_CONFIG config;
  std::memset(&config, 0, sizeof config);
  config.dwConfig = BE_CONFIG_MP3;
  config.format.mp3.dwSampleRate = rate;
  config.format.mp3.byMode = mode;
  config.format.mp3.wBitrate = kbps;
  config.format.mp3.bCRC = flags.crc;
  config.format.mp3.bCopyright = flags.copyright;
  config.format.mp3.bOriginal = flags.original;
  config.format.mp3.bPrivate = flags.priv;
  return config;
}

unsigned Channels(std::uint8_t mode) {
  return mode == BE_MP3_MODE_MONO ? 1 : 2;
}

struct Encoded {
  BE_ERR error = BE_ERR_SUCCESSFUL;  // first failing call's result
  std::uint32_t samplesPerCall = 0;
  std::vector<std::uint8_t> bytes;
};

// One whole stream cycle as the adapter runs it: `pcm` (interleaved) in chunks of the announced
// size, the last one shorter, then the flush and the close.
Encoded Encode(BE_CONFIG config, const std::vector<std::int16_t>& pcm) {
  const LameEnc& lib = Lib();
  Encoded result;
  std::uint32_t bufferSize = 0;
  HBE_STREAM stream = 0;
  if ((result.error = lib.init(&config, &result.samplesPerCall, &bufferSize, &stream)))
    return result;
  std::vector<std::uint8_t> output(bufferSize);
  std::uint32_t outputBytes = 0;
  for (std::size_t at = 0; at < pcm.size() && !result.error; at += result.samplesPerCall) {
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(result.samplesPerCall, pcm.size() - at));
    result.error = lib.encode(stream, count, pcm.data() + at, output.data(), &outputBytes);
    result.bytes.insert(result.bytes.end(), output.begin(), output.begin() + outputBytes);
  }
  if (!result.error) {
    result.error = lib.deinit(stream, output.data(), &outputBytes);
    result.bytes.insert(result.bytes.end(), output.begin(), output.begin() + outputBytes);
  }
  const BE_ERR closed = lib.close(stream);
  if (!result.error) result.error = closed;
  return result;
}

void Save(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Fields of one MPEG layer III frame header.
struct FrameHeader {
  int version;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int kbps;
  int sampleRate;
  bool protectedByCrc;  // protection bit 0
  bool privateBit, copyright, original;
  int mode;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono: the BE_MP3_MODE_* values
  std::size_t offset, length;  // where the frame stands in the file
};

std::optional<FrameHeader> ParseHeader(const std::uint8_t* p, std::size_t* length) {
  static constexpr int kMpeg1[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                     112, 128, 160, 192, 224, 256, 320};
  static constexpr int kMpeg2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr int kRates[3] = {44100, 48000, 32000};
  const int version = (p[1] >> 3) & 3, layer = (p[1] >> 1) & 3;
  const int bitrateIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3;
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0 || version == 1 || layer != 1 || bitrateIndex == 0 ||
      bitrateIndex == 15 || rateIndex == 3)
    return std::nullopt;
  FrameHeader h{};
  h.version = version;
  h.kbps = (version == 3 ? kMpeg1 : kMpeg2)[bitrateIndex];
  h.sampleRate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  h.protectedByCrc = (p[1] & 1) == 0;
  h.privateBit = p[2] & 1;
  h.mode = p[3] >> 6;
  h.copyright = (p[3] >> 3) & 1;
  h.original = (p[3] >> 2) & 1;
  *length = std::size_t(version == 3 ? 144 : 72) * h.kbps * 1000 / h.sampleRate + ((p[2] >> 1) & 1);
  return h;
}

// Every frame header, if `bytes` is nothing but back-to-back layer III frames from its first byte
// to its last (so no ID3 tag at either end); empty otherwise.
std::vector<FrameHeader> WalkFrames(const std::vector<std::uint8_t>& bytes) {
  std::vector<FrameHeader> frames;
  std::size_t at = 0, length = 0;
  while (at + 4 <= bytes.size()) {
    const auto header = ParseHeader(&bytes[at], &length);
    if (!header) return {};
    frames.push_back(*header);
    frames.back().offset = at;
    frames.back().length = length;
    at += length;
  }
  if (at != bytes.size()) return {};
  return frames;
}

// A VBR tag frame (Xing/Info) holds no audio: lame reserves it as zeros after the header and
// fills in the text only when asked to, so look for either.
bool IsTagFrame(const std::vector<std::uint8_t>& bytes, const FrameHeader& frame) {
  const auto begin = bytes.begin() + std::ptrdiff_t(frame.offset + 4);
  const auto end = bytes.begin() + std::ptrdiff_t(frame.offset + frame.length);
  const auto has = [&](std::string_view text) {
    return std::search(begin, end, text.begin(), text.end()) != end;
  };
  return std::all_of(begin, end, [](std::uint8_t b) { return b == 0; }) || has("Xing") ||
         has("Info");
}

TEST_F(LameEncLibrary, AsksForOneFrameOfSamplesPerChannel) {
  struct Case {
    std::uint32_t rate;
    std::uint8_t mode;
    std::uint32_t samples;
  };
  for (const Case& c :
       {Case{44100, BE_MP3_MODE_STEREO, 2304}, Case{44100, BE_MP3_MODE_MONO, 1152},
        Case{48000, BE_MP3_MODE_JSTEREO, 2304}, Case{32000, BE_MP3_MODE_DUALCHANNEL, 2304},
        Case{22050, BE_MP3_MODE_MONO, 576}, Case{22050, BE_MP3_MODE_STEREO, 1152},
        Case{11025, BE_MP3_MODE_MONO, 576}, Case{11025, BE_MP3_MODE_STEREO, 1152},
        Case{8000, BE_MP3_MODE_MONO, 576}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, mode " << int(c.mode));
    BE_CONFIG config = Mp3Config(c.rate, c.mode, 64);
    std::uint32_t samples = 0, bufferSize = 0;
    HBE_STREAM stream = 0;
    ASSERT_EQ(Lib().init(&config, &samples, &bufferSize, &stream), BE_ERR_SUCCESSFUL);
    EXPECT_EQ(samples, c.samples);
    EXPECT_GE(bufferSize, 1.25 * samples + 7200);  // lame.h's worst case, flush included
    EXPECT_NE(stream, 0u);
    EXPECT_EQ(Lib().close(stream), BE_ERR_SUCCESSFUL);
  }
}

struct EncodeCase {
  const char* name;
  std::uint32_t rate;
  std::uint8_t mode;
  std::uint16_t kbps;
  int expectedKbps;  // the highest legal rate at `rate` when `kbps` is above it
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.name;
}

class LameEncEncodes : public LameEncLibrary, public testing::WithParamInterface<EncodeCase> {};

// Three seconds of a 1 kHz tone come back as plain CBR layer III frames at the input's rate, in
// the configured mode, and still a 1 kHz tone on every channel.
TEST_P(LameEncEncodes, ToneAsPlainCbrFrames) {
  const EncodeCase& c = GetParam();
  const unsigned channels = Channels(c.mode);
  const Encoded encoded =
      Encode(Mp3Config(c.rate, c.mode, c.kbps), Tone16(1000, c.rate, channels, 3 * c.rate));
  ASSERT_EQ(encoded.error, BE_ERR_SUCCESSFUL);

  const std::vector<FrameHeader> frames = WalkFrames(encoded.bytes);
  ASSERT_FALSE(frames.empty()) << "not a bare sequence of layer III frames";
  for (const FrameHeader& f : frames) {
    ASSERT_EQ(f.kbps, c.expectedKbps);
    ASSERT_EQ(f.sampleRate, int(c.rate));
    ASSERT_EQ(f.mode, int(c.mode));
  }
  EXPECT_FALSE(IsTagFrame(encoded.bytes, frames.front())) << "a Xing/Info frame leads the audio";

  TempDir dir;
  const std::string path = dir / "tone.mp3";
  Save(path, encoded.bytes);
  const DecodedAudio audio = DecodeFile(path);
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_EQ(audio.codec, "mp3");
  EXPECT_EQ(audio.sampleRate, int(c.rate));
  EXPECT_EQ(audio.channels, int(channels));
  EXPECT_EQ(audio.mp3FrameBitrates, std::vector<int>{c.expectedKbps});
  // Encoder delay and the padded last frame add a little, never take away.
  EXPECT_GE(audio.decodedSeconds(), 3.0);
  EXPECT_LT(audio.decodedSeconds(), 3.5);
  for (const auto& plane : audio.planes) EXPECT_NEAR(DominantFrequency(plane, c.rate), 1000, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, LameEncEncodes,
    testing::Values(EncodeCase{"Stereo44k128", 44100, BE_MP3_MODE_STEREO, 128, 128},
                    EncodeCase{"Mono44k64", 44100, BE_MP3_MODE_MONO, 64, 64},
                    EncodeCase{"JointStereo48k320", 48000, BE_MP3_MODE_JSTEREO, 320, 320},
                    EncodeCase{"DualChannel32k192", 32000, BE_MP3_MODE_DUALCHANNEL, 192, 192},
                    EncodeCase{"Mono22k64", 22050, BE_MP3_MODE_MONO, 64, 64},
                    EncodeCase{"Stereo22k320Gives160", 22050, BE_MP3_MODE_STEREO, 320, 160},
                    EncodeCase{"Mono11k32", 11025, BE_MP3_MODE_MONO, 32, 32},
                    EncodeCase{"Stereo11k128Gives64", 11025, BE_MP3_MODE_STEREO, 128, 64},
                    EncodeCase{"Mono8k40", 8000, BE_MP3_MODE_MONO, 40, 40}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// The four flags reach every frame header: CRC clears the protection bit, and the private,
// copyright and original bits follow their flags.
TEST_F(LameEncLibrary, HeaderFlagsInEveryFrame) {
  for (const Flags& flags :
       {Flags{}, Flags{.crc = true}, Flags{.copyright = true}, Flags{.original = true},
        Flags{.priv = true}, Flags{true, true, true, true}}) {
    SCOPED_TRACE(testing::Message() << "crc " << flags.crc << " copyright " << flags.copyright
                                    << " original " << flags.original << " private " << flags.priv);
    const Encoded encoded =
        Encode(Mp3Config(44100, BE_MP3_MODE_STEREO, 128, flags), Tone16(1000, 44100, 2, 44100 / 2));
    ASSERT_EQ(encoded.error, BE_ERR_SUCCESSFUL);
    const std::vector<FrameHeader> frames = WalkFrames(encoded.bytes);
    ASSERT_FALSE(frames.empty());
    for (const FrameHeader& f : frames) {
      ASSERT_EQ(f.protectedByCrc, flags.crc);
      ASSERT_EQ(f.copyright, flags.copyright);
      ASSERT_EQ(f.original, flags.original);
      ASSERT_EQ(f.privateBit, flags.priv);
    }
    TempDir dir;
    Save(dir / "flags.mp3", encoded.bytes);
    const DecodedAudio audio = DecodeFile(dir / "flags.mp3");
    ASSERT_TRUE(audio.ok) << audio.error;
    EXPECT_NEAR(DominantFrequency(audio.planes[0], 44100), 1000, 3);
  }
}

TEST_F(LameEncLibrary, RejectsInvalidConfigurations) {
  struct Case {
    const char* name;
    void (*change)(BE_CONFIG&);
    BE_ERR expected;
  };
  const Case cases[] = {
      {"LHV1 config kind", [](BE_CONFIG& c) { c.dwConfig = 256; }, BE_ERR_INVALID_FORMAT},
      {"unknown config kind", [](BE_CONFIG& c) { c.dwConfig = 1; }, BE_ERR_INVALID_FORMAT},
      {"bit rate 0", [](BE_CONFIG& c) { c.format.mp3.wBitrate = 0; },
       BE_ERR_INVALID_FORMAT_PARAMETERS},
      {"bit rate 100", [](BE_CONFIG& c) { c.format.mp3.wBitrate = 100; },
       BE_ERR_INVALID_FORMAT_PARAMETERS},
      {"bit rate 8 (MPEG-2 only)", [](BE_CONFIG& c) { c.format.mp3.wBitrate = 8; },
       BE_ERR_INVALID_FORMAT_PARAMETERS},
      {"bit rate 384", [](BE_CONFIG& c) { c.format.mp3.wBitrate = 384; },
       BE_ERR_INVALID_FORMAT_PARAMETERS},
      {"mode 4", [](BE_CONFIG& c) { c.format.mp3.byMode = 4; }, BE_ERR_INVALID_FORMAT_PARAMETERS},
      {"sample rate 0", [](BE_CONFIG& c) { c.format.mp3.dwSampleRate = 0; },
       BE_ERR_INVALID_FORMAT_PARAMETERS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BE_CONFIG config = Mp3Config(44100, BE_MP3_MODE_STEREO, 128);
    c.change(config);
    std::uint32_t samples = 0, bufferSize = 0;
    HBE_STREAM stream = 0;
    EXPECT_EQ(Lib().init(&config, &samples, &bufferSize, &stream), c.expected);
  }
}

TEST_F(LameEncLibrary, InvalidHandlesAreRefused) {
  BE_CONFIG config = Mp3Config(44100, BE_MP3_MODE_STEREO, 128);
  std::uint32_t samples = 0, bufferSize = 0;
  HBE_STREAM closed = 0, open = 0;
  ASSERT_EQ(Lib().init(&config, &samples, &bufferSize, &closed), BE_ERR_SUCCESSFUL);
  ASSERT_EQ(Lib().close(closed), BE_ERR_SUCCESSFUL);
  ASSERT_EQ(Lib().init(&config, &samples, &bufferSize, &open), BE_ERR_SUCCESSFUL);
  EXPECT_NE(open, closed);  // the freed slot is reused under a new handle

  std::vector<std::int16_t> pcm(samples);
  std::vector<std::uint8_t> output(bufferSize);
  std::uint32_t outputBytes = 0;
  for (const HBE_STREAM bad : {HBE_STREAM{0}, HBE_STREAM{12345}, HBE_STREAM{0xFFFFFFFF}, closed}) {
    SCOPED_TRACE(testing::Message() << "handle " << bad);
    EXPECT_EQ(Lib().encode(bad, samples, pcm.data(), output.data(), &outputBytes),
              BE_ERR_INVALID_HANDLE);
    EXPECT_EQ(Lib().deinit(bad, output.data(), &outputBytes), BE_ERR_INVALID_HANDLE);
    EXPECT_EQ(Lib().close(bad), BE_ERR_INVALID_HANDLE);
  }
  // The open stream is untouched by all that.
  EXPECT_EQ(Lib().encode(open, samples, pcm.data(), output.data(), &outputBytes),
            BE_ERR_SUCCESSFUL);
  EXPECT_EQ(Lib().close(open), BE_ERR_SUCCESSFUL);
}

// Any count up to the announced one is taken: none at all, a short last chunk, half a stereo
// sample frame; more than announced is refused since it could outgrow the output buffer.
TEST_F(LameEncLibrary, ChunkSizes) {
  BE_CONFIG config = Mp3Config(44100, BE_MP3_MODE_STEREO, 128);
  std::uint32_t samples = 0, bufferSize = 0;
  HBE_STREAM stream = 0;
  ASSERT_EQ(Lib().init(&config, &samples, &bufferSize, &stream), BE_ERR_SUCCESSFUL);
  const std::vector<std::int16_t> pcm = Tone16(1000, 44100, 2, samples);  // twice what is asked
  std::vector<std::uint8_t> output(bufferSize);
  std::uint32_t outputBytes = 12345;
  EXPECT_EQ(Lib().encode(stream, 0, nullptr, output.data(), &outputBytes), BE_ERR_SUCCESSFUL);
  EXPECT_EQ(outputBytes, 0u);
  for (const std::uint32_t count : {samples, samples - 1, 2u, 1u, 0u, samples}) {
    EXPECT_EQ(Lib().encode(stream, count, pcm.data(), output.data(), &outputBytes),
              BE_ERR_SUCCESSFUL)
        << count;
    EXPECT_LE(outputBytes, bufferSize);
  }
  EXPECT_NE(Lib().encode(stream, samples + 2, pcm.data(), output.data(), &outputBytes),
            BE_ERR_SUCCESSFUL);
  EXPECT_EQ(Lib().deinit(stream, output.data(), &outputBytes), BE_ERR_SUCCESSFUL);
  EXPECT_GT(outputBytes, 0u);
  EXPECT_EQ(Lib().close(stream), BE_ERR_SUCCESSFUL);
}

TEST_F(LameEncLibrary, VersionNamesLibraryAndEngine) {
  BE_VERSION version;
  std::memset(&version, 0xCC, sizeof version);
  Lib().version(&version);
  EXPECT_EQ(version.byDLLMajorVersion, 1);
  EXPECT_EQ(version.byDLLMinorVersion, 0);
  EXPECT_EQ(version.byMajorVersion, 3);   // libmp3lame 3.x
  EXPECT_GE(version.byMinorVersion, 98);  // Debian 12 has 3.100
  EXPECT_GE(version.wYear, 2024);
  EXPECT_TRUE(version.byMonth >= 1 && version.byMonth <= 12 && version.byDay >= 1 &&
              version.byDay <= 31);
  ASSERT_NE(std::memchr(version.zHomepage, '\0', sizeof version.zHomepage), nullptr);
  EXPECT_EQ(std::string(version.zHomepage).rfind("https://", 0), 0u) << version.zHomepage;
}

// Streams on several threads at once stay apart: each file decodes to its own tone and format.
TEST_F(LameEncLibrary, ConcurrentStreamsStayApart) {
  struct Job {
    std::uint32_t rate;
    std::uint8_t mode;
    std::uint16_t kbps;
    double frequency;
    Encoded encoded;
  };
  std::vector<Job> jobs = {{44100, BE_MP3_MODE_STEREO, 128, 1000, {}},
                           {22050, BE_MP3_MODE_MONO, 64, 2000, {}},
                           {48000, BE_MP3_MODE_JSTEREO, 192, 500, {}},
                           {44100, BE_MP3_MODE_MONO, 96, 3000, {}}};
  std::latch start(std::ptrdiff_t(jobs.size()));
  std::vector<std::jthread> threads;
  for (Job& job : jobs) {
    threads.emplace_back([&job, &start] {
      const auto pcm = Tone16(job.frequency, job.rate, Channels(job.mode), 2 * job.rate);
      start.arrive_and_wait();
      job.encoded = Encode(Mp3Config(job.rate, job.mode, job.kbps), pcm);
    });
  }
  threads.clear();  // joins

  TempDir dir;
  for (const Job& job : jobs) {
    SCOPED_TRACE(testing::Message() << job.frequency << " Hz");
    ASSERT_EQ(job.encoded.error, BE_ERR_SUCCESSFUL);
    Save(dir / "job.mp3", job.encoded.bytes);
    const DecodedAudio audio = DecodeFile(dir / "job.mp3");
    ASSERT_TRUE(audio.ok) << audio.error;
    EXPECT_EQ(audio.sampleRate, int(job.rate));
    EXPECT_EQ(audio.channels, int(Channels(job.mode)));
    EXPECT_EQ(audio.mp3FrameBitrates, std::vector<int>{job.kbps});
    for (const auto& plane : audio.planes)
      EXPECT_NEAR(DominantFrequency(plane, job.rate), job.frequency, 3);
  }
}

}  // namespace
}  // namespace sonnetrix::test
