// Checks the test support against FFmpeg and lame, so a failing product test points at the
// product and not at its fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "support/Decode.h"
#include "support/WavFixture.h"

namespace sonnetrix::test {
namespace {

// `name` becomes the suffix of the test's name, which googletest limits to letters, digits and
// underscores and wants unique within the suite.
struct ToneCase {
  const char* name;
  std::uint32_t rate;
  unsigned channels;
  unsigned bits;
  double frequency;
  const char* codec;
};

class ToneWav : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneWav, DecodesToTheWrittenTone) {
  const ToneCase& c = GetParam();
  TempDir dir;
  WriteToneWav(dir / "tone.wav", c.rate, c.channels, c.bits, 1.5, c.frequency);

  const DecodedAudio audio = DecodeFile(dir / "tone.wav");
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_EQ(audio.container, "wav");
  EXPECT_EQ(audio.codec, c.codec);
  EXPECT_EQ(audio.sampleRate, int(c.rate));
  EXPECT_EQ(audio.channels, int(c.channels));
  // Stops the test here because the loop below checks plane by plane: with no planes it would
  // check nothing and pass.
  ASSERT_EQ(audio.planes.size(), c.channels);
  // 1.5 seconds in integer arithmetic, to match the length passed to WriteToneWav: 44100 * 3 / 2 =
  // 66150 frames, 8000 * 3 / 2 = 12000.
  EXPECT_EQ(audio.frames(), std::size_t(c.rate * 3 / 2));
  EXPECT_NEAR(audio.containerDuration, 1.5, 0.01);
  for (const auto& plane : audio.planes) {
    EXPECT_NEAR(DominantFrequency(plane, audio.sampleRate), c.frequency, 2.0);
    // Amplitude 0.5 of full scale: catches a wrong scale or offset in either direction.
    EXPECT_NEAR(Rms(plane), 0.5 / std::sqrt(2.0), 0.01);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ToneWav,
                         ::testing::Values(ToneCase{"s16_stereo", 44100, 2, 16, 1000, "pcm_s16le"},
                                           ToneCase{"u8_mono", 8000, 1, 8, 440, "pcm_u8"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RiffBuilder, ExtensibleHeaderWithPaddedChunkIsReadByFfmpeg) {
  TempDir dir;
  const auto samples = LittleEndianBytes(Tone16(750, 48000, 2, 4800));
  const RiffBuilder builder = RiffBuilder()
                                  .Preamble()
                                  .FmtExtensible(2, 48000, 16, 1)
                                  .Chunk("xtra", {1, 2, 3})  // odd body: one pad byte
                                  .Data(samples);
  const auto bytes = builder.Bytes();
  // Preamble 12, "fmt " 8 + 40, "xtra" 8 + 3 + 1 pad byte, "data" header 8. The samples take 4800
  // * 2 * 2 = 19200 bytes, so the file has 19280 and its RIFF size reads 19272.
  ASSERT_EQ(bytes.size(), 12 + 48 + 12 + 8 + samples.size());
  EXPECT_EQ(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24, int(bytes.size() - 8));
  builder.Save(dir / "ext.wav");

  const DecodedAudio audio = DecodeFile(dir / "ext.wav");
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_EQ(audio.codec, "pcm_s16le");
  EXPECT_EQ(audio.sampleRate, 48000);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.frames(), 4800u);
  EXPECT_NEAR(DominantFrequency(audio.planes[1], 48000), 750, 2.0);
}

TEST(DecodeFile, LameCbrFileReportsMp3AndItsFrameBitrate) {
  // `command -v` exits non-zero when the shell finds no lame, so a machine without it skips the
  // test and does not fail it.
  if (std::system("command -v lame >/dev/null 2>&1") != 0) GTEST_SKIP() << "lame is not installed";
  TempDir dir;
  WriteToneWav(dir / "in.wav", 44100, 2, 16, 2.0, 1000);
  const std::string command = "lame --quiet --cbr -b 96 --resample 44.1 '" + (dir / "in.wav") +
                              "' '" + (dir / "out.mp3") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  const DecodedAudio audio = DecodeFile(dir / "out.mp3");
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_EQ(audio.container, "mp3");
  EXPECT_EQ(audio.codec, "mp3");
  EXPECT_EQ(audio.sampleRate, 44100);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.bitRate, 96000);
  // Two seconds at 1152 samples a frame make about 77 frames, yet one entry is expected: a second
  // bitrate anywhere in the list fails the test. The unit here is kbit/s, against bit/s in
  // `bitRate`.
  EXPECT_EQ(audio.mp3FrameBitrates, std::vector<int>{96});
  // MP3 holds whole frames of about 26 ms and the encoder adds delay and padding, hence the wide
  // tolerance.
  EXPECT_NEAR(audio.decodedSeconds(), 2.0, 0.1);
  EXPECT_NEAR(DominantFrequency(audio.planes[0], audio.sampleRate), 1000, 2.0);
}

TEST(DecodeFile, FailsWithoutThrowingAndTempDirCleansUp) {
  std::filesystem::path kept;
  {
    TempDir dir;
    // Copied, because the path is needed after `dir` has gone out of scope and removed its folder.
    kept = dir.path();
    RiffBuilder().Raw("not audio at all").Save(dir / "junk.wav");
    // Two different failures: a file that cannot be opened, and one that opens but holds no known
    // format.
    for (const std::string& path : {dir / "missing.wav", dir / "junk.wav"}) {
      const DecodedAudio audio = DecodeFile(path);
      EXPECT_FALSE(audio.ok) << path;
      EXPECT_FALSE(audio.error.empty()) << path;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace sonnetrix::test
