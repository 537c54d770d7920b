// Ogg Vorbis output for real: the real vorbis.so (beside this executable) through the worker and
// the command-line converter, every result decoded back with FFmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <vector>

#include "conversion/ConvertThread.h"
#include "platform/Messages.h"
#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/NullObserver.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

using test::NullObserver;

// Converts `wav` to Ogg Vorbis at `level` with the worker; no message may appear.
void ConvertWithWorker(const std::string& wav, int level) {
  RecordingMessages messages;
  ScopedMessageService scoped(messages);
  NullObserver observer;
  TConvertThread worker(true, observer);
  worker.InputPaths = {wav};
  worker.Settings.OutputFormat = AudioFormat::OGG;
  worker.Settings.OGGQuality = level;
  worker.Resume();
  worker.WaitFor();
  EXPECT_TRUE(messages.Entries().empty());
}

// What every decoded output must show: format, length, the four comments, the tone.
void ExpectOggOfTone(const std::string& path, std::uint32_t rate, int channels, double seconds,
                     double tone) {
  const test::DecodedAudio ogg = test::DecodeFile(path);
  ASSERT_TRUE(ogg.ok) << ogg.error;
  EXPECT_EQ(ogg.container, "ogg");
  EXPECT_EQ(ogg.codec, "vorbis");
  EXPECT_EQ(ogg.sampleRate, static_cast<int>(rate));
  EXPECT_EQ(ogg.channels, channels);
  EXPECT_NEAR(ogg.decodedSeconds(), seconds, 0.05);
  EXPECT_NEAR(ogg.containerDuration, seconds, 0.05);
  const std::map<std::string, std::string> comments = {
      {"TITLE", "Title Unknown"},
      {"ARTIST", "Artist Unknown"},
      {"ALBUM", "Album Unknown"},
      {"COMMENT", "Encoded with Vorbis DLL example"}};
  for (const auto& [key, value] : comments) {
    auto found = ogg.tags.find(key);
    ASSERT_NE(found, ogg.tags.end()) << key;
    EXPECT_EQ(found->second, value);
  }
  for (int ch = 0; ch < ogg.channels; ++ch) {
    EXPECT_NEAR(test::DominantFrequency(ogg.planes[ch], ogg.sampleRate), tone, 3.0);
  }
  // Level: the fixture's tone is at half scale (RMS 0.354); a lossy copy stays within 1.5 dB.
  std::vector<float> middle(ogg.planes[0].begin() + ogg.frames() / 4,
                            ogg.planes[0].begin() + ogg.frames() / 2);
  EXPECT_NEAR(20 * std::log10(test::Rms(middle) / 0.3536), 0.0, 1.5);
}

TEST(OggEndToEnd, LevelsGiveVorbisOfTheSourceAndGrowWithTheLevel) {
  test::TempDir dir;
  const std::string wav = dir / "in.wav";
  test::WriteToneWav(wav, 44100, 2, 16, 2.0, 1000);
  std::uintmax_t previous = 0;
  for (int level : {1, 4, 10}) {
    SCOPED_TRACE(level);
    ConvertWithWorker(wav, level);
    ExpectOggOfTone(dir / "in.ogg", 44100, 2, 2.0, 1000);
    const std::uintmax_t size = std::filesystem::file_size(dir / "in.ogg");
    EXPECT_GT(size, previous);
    previous = size;
  }
}

TEST(OggEndToEnd, MonoAndEightBitInput) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    unsigned channels, bits;
    double seconds, tone;
  };
  const Case cases[] = {
      {"22.05 kHz mono 16-bit", 22050, 1, 16, 1.5, 440},
      {"32 kHz stereo 8-bit", 32000, 2, 8, 1.2, 1500},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteToneWav(dir / "in.wav", c.rate, c.channels, c.bits, c.seconds, c.tone);
    ConvertWithWorker(dir / "in.wav", 4);
    ExpectOggOfTone(dir / "in.ogg", c.rate, static_cast<int>(c.channels), c.seconds, c.tone);
  }
}

TEST(OggEndToEnd, CommandLineConverterMatchesOggenc) {
  test::TempDir dir;
  const std::string wav = dir / "song.wav";
  test::WriteToneWav(wav, 48000, 2, 16, 1.0, 2000);
  // --no-tags: the adapter's own comments, which the command line otherwise leaves out.
  ASSERT_EQ(test::RunCli({"-f", "ogg", "-q", "4", "--quiet", "--no-tags", wav}).status, 0);
  ExpectOggOfTone(dir / "song.ogg", 48000, 2, 1.0, 2000);

  // Level 4 is "oggenc -q 4": the same encoder settings give the same audio, sample for sample.
  const std::string oggenc = "/usr/bin/oggenc";
  if (access(oggenc.c_str(), X_OK) != 0) GTEST_SKIP() << "oggenc (vorbis-tools) is not installed";
  ASSERT_EQ(test::RunProgram({oggenc, "-Q", "-q", "4", "-o", dir / "reference.ogg", wav}).status,
            0);
  const test::DecodedAudio ours = test::DecodeFile(dir / "song.ogg");
  const test::DecodedAudio reference = test::DecodeFile(dir / "reference.ogg");
  ASSERT_TRUE(ours.ok && reference.ok) << ours.error << reference.error;
  EXPECT_TRUE(ours.planes == reference.planes);
}

}  // namespace
}  // namespace sonnetrix
