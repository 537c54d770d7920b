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

#include "LameEncDriver.h"
#include "lame_enc/lame_enc.h"
#include "support/Decode.h"
#include "support/WavFixture.h"

namespace sonnetrix::test {
namespace {

// Checks the encoder library at two levels: single calls made straight through Lib(), and whole
// streams run through Encode. For whole streams, Mp3Config builds the settings, a generated tone
// goes in, and the returned bytes are judged by WalkFrames for their headers, by DecodeFile
// through a temporary file for rate, length and pitch, or by both. The loaded library is shared by
// the tests here, but each test opens its own streams. Handles opened directly must be closed by
// the test, while Encode closes its own.
class LameEncLibrary : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so no test goes on to call through
  // a null pointer.
  void SetUp() override {
    const LameEnc& lib = Lib();
    ASSERT_TRUE(lib.init && lib.encode && lib.deinit && lib.close && lib.version)
        << "lame_enc.so lacks one of the five functions";
  }
};

// A VBR tag frame (Xing/Info) holds no audio: lame reserves it as zeros after the header and
// fills in the text only when asked to, so look for either.
bool IsTagFrame(const std::vector<std::uint8_t>& bytes, const FrameHeader& frame) {
  // The search starts past the four header bytes: the header opens with 0xFF, so including it
  // would defeat the all-zero test below. A 417-byte frame thus leaves 413 bytes to look at.
  const auto begin = bytes.begin() + std::ptrdiff_t(frame.offset + 4);
  const auto end = bytes.begin() + std::ptrdiff_t(frame.offset + frame.length);
  const auto has = [&](std::string_view text) {
    return std::search(begin, end, text.begin(), text.end()) != end;
  };
  // All zeros means a reserved but unfilled tag; either text means a filled one. Audio frames are
  // expected to match none of the three.
  return std::all_of(begin, end, [](std::uint8_t b) { return b == 0; }) || has("Xing") ||
         has("Info");
}

// The announced count is in single samples over all channels, not per channel. A layer III frame
// holds 1152 samples per channel at 32 kHz and above and 576 at the lower MPEG rates, so 44100 Hz
// stereo gives 2 x 1152 = 2304 and 22050 Hz mono gives 576.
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
    // For 2304 samples the bound is 1.25 x 2304 + 7200 = 10080 bytes.
    EXPECT_GE(bufferSize, 1.25 * samples + 7200);  // lame.h's worst case, flush included
    // Zero must stay free to mean no stream; InvalidHandlesAreRefused relies on it being refused.
    EXPECT_NE(stream, 0u);
    // Closing straight after init, with nothing encoded and no deinit, must work too.
    EXPECT_EQ(Lib().close(stream), BE_ERR_SUCCESSFUL);
  }
}

struct EncodeCase {
  // Also becomes the last part of the gtest test name, so it must be unique and made of letters,
  // digits and underscores only.
  const char* name;
  std::uint32_t rate;
  std::uint8_t mode;
  std::uint16_t kbps;
  int expectedKbps;  // the highest legal rate at `rate` when `kbps` is above it
  // Zero means the output keeps the input rate.
  int outRate = 0;   // where lame resamples a rate outside MPEG's: the rate it chose
};

// gtest finds this by argument-dependent lookup and prints the case name in failures instead of
// the raw bytes of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.name;
}

// Deriving from the fixture keeps its SetUp check in force for the parameterized cases as well.
class LameEncEncodes : public LameEncLibrary, public testing::WithParamInterface<EncodeCase> {};

// Three seconds of a 1 kHz tone come back as plain CBR layer III frames at the input's rate, in
// the configured mode, at the asked bit rate or the highest its rate allows, and still a 1 kHz
// tone on every channel.
TEST_P(LameEncEncodes, ToneAsPlainCbrFrames) {
  const EncodeCase& c = GetParam();
  const unsigned channels = Channels(c.mode);
  const int outRate = c.outRate ? c.outRate : int(c.rate);
  // The last argument counts samples per channel, so 3 x rate is three seconds whatever the
  // channel count.
  const Encoded encoded =
      Encode(Mp3Config(c.rate, c.mode, c.kbps), Tone16(1000, c.rate, channels, 3 * c.rate));
  ASSERT_EQ(encoded.error, BE_ERR_SUCCESSFUL);

  // An empty result covers several failures at once: no output, a foreign tag at either end, or a
  // last frame cut short.
  const std::vector<FrameHeader> frames = WalkFrames(encoded.bytes);
  ASSERT_FALSE(frames.empty()) << "not a bare sequence of layer III frames";
  // Fatal assertions stop at the first wrong frame; three seconds at 44100 Hz make over a hundred
  // frames, which would otherwise each report.
  for (const FrameHeader& f : frames) {
    ASSERT_EQ(f.kbps, c.expectedKbps);
    ASSERT_EQ(f.sampleRate, outRate);
    ASSERT_EQ(f.mode, int(c.mode));
  }
  // A tag frame carries a valid header with the same fields as its neighbours, so WalkFrames
  // accepts it and only this check can tell it apart.
  EXPECT_FALSE(IsTagFrame(encoded.bytes, frames.front())) << "a Xing/Info frame leads the audio";

  TempDir dir;
  const std::string path = dir / "tone.mp3";
  Save(path, encoded.bytes);
  const DecodedAudio audio = DecodeFile(path);
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_EQ(audio.codec, "mp3");
  EXPECT_EQ(audio.sampleRate, outRate);
  EXPECT_EQ(audio.channels, int(channels));
  // Equality with a one-element list also rules out a second bit rate anywhere in the list, which
  // constant bit rate demands.
  EXPECT_EQ(audio.mp3FrameBitrates, std::vector<int>{c.expectedKbps});
  // Encoder delay and the padded last frame add a little, never take away.
  EXPECT_GE(audio.decodedSeconds(), 3.0);
  // Half a second of slack is needed at low rates: at 8000 Hz one frame of 576 samples already
  // lasts 72 ms.
  EXPECT_LT(audio.decodedSeconds(), 3.5);
  // Pitch is measured against the output rate. In the 37800 Hz case, reading the 32000 Hz result
  // at the input rate would turn 1000 Hz into about 1181 Hz.
  for (const auto& plane : audio.planes) EXPECT_NEAR(DominantFrequency(plane, outRate), 1000, 3);
}

// The expected caps are 320 kbps for output at 32 kHz and above, 160 from 16 to 24 kHz and 64 at
// 12 kHz and below. Cases at or under their cap must come back unchanged, such as 40 kbps at 8000
// Hz.
INSTANTIATE_TEST_SUITE_P(
    Configurations, LameEncEncodes,
    testing::Values(EncodeCase{"Stereo44k128", 44100, BE_MP3_MODE_STEREO, 128, 128},
                    EncodeCase{"Mono44k64", 44100, BE_MP3_MODE_MONO, 64, 64},
                    EncodeCase{"JointStereo48k320", 48000, BE_MP3_MODE_JSTEREO, 320, 320},
                    EncodeCase{"DualChannel32k192", 32000, BE_MP3_MODE_DUALCHANNEL, 192, 192},
                    EncodeCase{"Stereo32k320", 32000, BE_MP3_MODE_STEREO, 320, 320},
                    EncodeCase{"Stereo37800Hz320Gives320At32k", 37800, BE_MP3_MODE_STEREO, 320, 320,
                               32000},
                    EncodeCase{"Stereo24k320Gives160", 24000, BE_MP3_MODE_STEREO, 320, 160},
                    EncodeCase{"Mono22k64", 22050, BE_MP3_MODE_MONO, 64, 64},
                    EncodeCase{"Stereo22k320Gives160", 22050, BE_MP3_MODE_STEREO, 320, 160},
                    EncodeCase{"Mono16k128", 16000, BE_MP3_MODE_MONO, 128, 128},
                    EncodeCase{"Stereo16k320Gives160", 16000, BE_MP3_MODE_STEREO, 320, 160},
                    EncodeCase{"Stereo12k128Gives64", 12000, BE_MP3_MODE_STEREO, 128, 64},
                    EncodeCase{"Mono11k32", 11025, BE_MP3_MODE_MONO, 32, 32},
                    EncodeCase{"Stereo11k128Gives64", 11025, BE_MP3_MODE_STEREO, 128, 64},
                    EncodeCase{"Mono8k40", 8000, BE_MP3_MODE_MONO, 40, 40},
                    EncodeCase{"Stereo8k320Gives64", 8000, BE_MP3_MODE_STEREO, 320, 64}),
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
    // Decoding shows that the flags leave the audio readable; with CRC on, each frame also carries
    // a 16-bit checksum after its header.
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
    // A plain function pointer suffices because the lambdas below capture nothing.
    void (*change)(BE_CONFIG&);
    BE_ERR expected;
  };
  // 999 and 768001 lie just outside the range whose ends ResamplesEveryRateItAccepts encodes. The
  // two largest rates exceed a signed 32-bit integer: 3000000000 would read as -1294967296 and
  // 4294967295 as -1, so a signed comparison against the upper bound alone would let them through.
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
      {"sample rate 999", [](BE_CONFIG& c) { c.format.mp3.dwSampleRate = 999; },
       BE_ERR_INVALID_FORMAT_PARAMETERS},
      {"sample rate 768001", [](BE_CONFIG& c) { c.format.mp3.dwSampleRate = 768001; },
       BE_ERR_INVALID_FORMAT_PARAMETERS},
      {"sample rate 3000000000", [](BE_CONFIG& c) { c.format.mp3.dwSampleRate = 3000000000u; },
       BE_ERR_INVALID_FORMAT_PARAMETERS},
      {"sample rate 4294967295", [](BE_CONFIG& c) { c.format.mp3.dwSampleRate = 0xFFFFFFFFu; },
       BE_ERR_INVALID_FORMAT_PARAMETERS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a valid configuration and spoils one field, so the error can only come
    // from that field.
    BE_CONFIG config = Mp3Config(44100, BE_MP3_MODE_STEREO, 128);
    c.change(config);
    std::uint32_t samples = 0, bufferSize = 0;
    HBE_STREAM stream = 0;
    EXPECT_EQ(Lib().init(&config, &samples, &bufferSize, &stream), c.expected);
  }
}

// Rates outside MPEG's are resampled faithfully from 1 kHz to 768 kHz, the bounds included: the
// tone keeps its pitch and the file its length.
TEST_F(LameEncLibrary, ResamplesEveryRateItAccepts) {
  struct Case {
    std::uint32_t rate;
    // Must stay below half the input rate. At 1000 Hz the limit is 500 Hz, hence a 300 Hz tone
    // there instead of 1000.
    double frequency;
    int outRate;
  };
  for (const Case& c : {Case{1000, 300, 8000}, Case{4000, 1000, 8000}, Case{384000, 1000, 48000},
                        Case{768000, 1000, 48000}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz");
    const Encoded encoded =
        Encode(Mp3Config(c.rate, BE_MP3_MODE_MONO, 64), Tone16(c.frequency, c.rate, 1, c.rate));
    ASSERT_EQ(encoded.error, BE_ERR_SUCCESSFUL);
    // Encode never copies more than the buffer holds, so a call that reports more bytes than
    // announced shows up only through largestCall.
    EXPECT_LE(encoded.largestCall, encoded.bufferSize);
    TempDir dir;
    Save(dir / "rate.mp3", encoded.bytes);
    const DecodedAudio audio = DecodeFile(dir / "rate.mp3");
    ASSERT_TRUE(audio.ok) << audio.error;
    EXPECT_EQ(audio.sampleRate, c.outRate);
    EXPECT_GE(audio.decodedSeconds(), 1.0);
    EXPECT_LT(audio.decodedSeconds(), 1.3);
    EXPECT_NEAR(DominantFrequency(audio.planes[0], c.outRate), c.frequency, 3);
  }
}

TEST_F(LameEncLibrary, InvalidHandlesAreRefused) {
  BE_CONFIG config = Mp3Config(44100, BE_MP3_MODE_STEREO, 128);
  std::uint32_t samples = 0, bufferSize = 0;
  HBE_STREAM closed = 0, open = 0;
  // One stream is closed before the second is opened, so a stale handle exists beside a live one.
  // A lookup by slot alone would let the stale handle reach the open stream.
  ASSERT_EQ(Lib().init(&config, &samples, &bufferSize, &closed), BE_ERR_SUCCESSFUL);
  ASSERT_EQ(Lib().close(closed), BE_ERR_SUCCESSFUL);
  ASSERT_EQ(Lib().init(&config, &samples, &bufferSize, &open), BE_ERR_SUCCESSFUL);
  EXPECT_NE(open, closed);  // the freed slot is reused under a new handle

  std::vector<std::int16_t> pcm(samples);
  std::vector<std::uint8_t> output(bufferSize);
  std::uint32_t outputBytes = 0;
  // Covers the unset value, an arbitrary number, all bits set and a handle that was once valid.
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
  // With two channels this holds 2 x 2304 = 4608 values, so the oversized call below still points
  // at enough real input.
  const std::vector<std::int16_t> pcm = Tone16(1000, 44100, 2, samples);  // twice what is asked
  std::vector<std::uint8_t> output(bufferSize);
  // A nonzero start value proves that the empty call itself writes the zero.
  std::uint32_t outputBytes = 12345;
  EXPECT_EQ(Lib().encode(stream, 0, nullptr, output.data(), &outputBytes), BE_ERR_SUCCESSFUL);
  EXPECT_EQ(outputBytes, 0u);
  // Odd counts such as 2303 and 1 end between the left and right sample of a pair. The full chunk
  // at the end shows that the stream still takes input afterwards.
  for (const std::uint32_t count : {samples, samples - 1, 2u, 1u, 0u, samples}) {
    EXPECT_EQ(Lib().encode(stream, count, pcm.data(), output.data(), &outputBytes),
              BE_ERR_SUCCESSFUL)
        << count;
    EXPECT_LE(outputBytes, bufferSize);
  }
  // Any error code will do; only the refusal matters. The flush that follows shows that the
  // refused call did not spoil the stream.
  EXPECT_NE(Lib().encode(stream, samples + 2, pcm.data(), output.data(), &outputBytes),
            BE_ERR_SUCCESSFUL);
  EXPECT_EQ(Lib().deinit(stream, output.data(), &outputBytes), BE_ERR_SUCCESSFUL);
  EXPECT_GT(outputBytes, 0u);
  EXPECT_EQ(Lib().close(stream), BE_ERR_SUCCESSFUL);
}

TEST_F(LameEncLibrary, VersionNamesLibraryAndEngine) {
  BE_VERSION version;
  // Filling with 0xCC keeps leftover zeros from passing for results: an unwritten byte reads 204,
  // which fails the exact version checks, and an unwritten homepage has no terminator.
  std::memset(&version, 0xCC, sizeof version);
  Lib().version(&version);
  EXPECT_EQ(version.byDLLMajorVersion, 1);
  EXPECT_EQ(version.byDLLMinorVersion, 0);
  EXPECT_EQ(version.byMajorVersion, 3);   // libmp3lame 3.x
  EXPECT_GE(version.byMinorVersion, 98);  // Debian 12 has 3.100
  EXPECT_GE(version.wYear, 2024);
  EXPECT_TRUE(version.byMonth >= 1 && version.byMonth <= 12 && version.byDay >= 1 &&
              version.byDay <= 31);
  // Fatal, because the string built next reads up to the terminator and would run past the array
  // without one.
  ASSERT_NE(std::memchr(version.zHomepage, '\0', sizeof version.zHomepage), nullptr);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(std::string(version.zHomepage).rfind("https://", 0), 0u) << version.zHomepage;
}

// Streams on several threads at once stay apart: each file decodes to its own tone and format.
TEST_F(LameEncLibrary, ConcurrentStreamsStayApart) {
  struct Job {
    std::uint32_t rate;
    std::uint8_t mode;
    std::uint16_t kbps;
    double frequency;
    // Written by the job's own thread and read only after the join, so it needs no lock.
    Encoded encoded;
  };
  // The threads hold references to these elements, so the vector must not grow while they run.
  // Every job has its own frequency, so audio leaking between streams would change a measured
  // pitch.
  std::vector<Job> jobs = {{44100, BE_MP3_MODE_STEREO, 128, 1000, {}},
                           {22050, BE_MP3_MODE_MONO, 64, 2000, {}},
                           {48000, BE_MP3_MODE_JSTEREO, 192, 500, {}},
                           {44100, BE_MP3_MODE_MONO, 96, 3000, {}}};
  // Each thread prepares its tone first and then waits here for the others, so the encodes start
  // together instead of one after another.
  std::latch start(std::ptrdiff_t(jobs.size()));
  std::vector<std::jthread> threads;
  for (Job& job : jobs) {
    threads.emplace_back([&job, &start] {
      const auto pcm = Tone16(job.frequency, job.rate, Channels(job.mode), 2 * job.rate);
      start.arrive_and_wait();
      job.encoded = Encode(Mp3Config(job.rate, job.mode, job.kbps), pcm);
    });
  }
  // Destroying a jthread joins it, so every result is complete before the loop below reads it, and
  // the gtest assertions stay on the main thread.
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
