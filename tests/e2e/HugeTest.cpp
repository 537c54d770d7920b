// Sources of more than 2 GiB and of 4 GiB - 2 bytes of data (sparse files, made at once): admitted
// with the right playing time, converted in full to every format, in the memory a small file
// takes; the same for an RF64 file beyond 4 GiB, read by the second input path. Labelled "huge":
// outside the default run, part of ./scripts/test --deep.
//
// The files hold 128 channels at 48 kHz, which the worker mixes down to one: every byte of the
// 4 GiB is read and converted, while the encoders see minutes of sound rather than hours, so the
// test runs in about a minute.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "input/SoundFileSource.h"
#include "platform/Messages.h"
#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/WavFixture.h"
#include "wave/Waveinf.h"

namespace sonnetrix {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kChannels = 128;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrameBytes = kChannels * 2;

void WriteSparseWav(const std::string& path, std::uint32_t dataBytes) {
  test::WriteSparseWav(path, kChannels, kRate, dataBytes);
}

struct Format {
  const char* name;
  const char* codec;
  int rate, channels;
};

// Converts `huge` to `format` with `options` (mixed to mono, as the desktop does) and checks it in
// full: the run succeeds with no more memory than `small` took (4 MiB of slack), and the output
// decodes in the format's codec, rate and channels for `seconds`.
void ExpectConvertedInFullWithFlatMemory(const test::TempDir& dir, const std::string& small,
                                         const std::string& huge, const Format& format,
                                         double seconds) {
  SCOPED_TRACE(format.name);
  const test::CliResult reference = test::RunCli({"--downmix", "mono", "-f", format.name, small});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const test::CliResult r = test::RunCli({"--downmix", "mono", "-f", format.name, huge});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(test::Contains(r.err, "1 of 1 files converted.")) << r.err;
  // The same memory as for one second of the same layout.
  EXPECT_LE(r.maxRssKiB, reference.maxRssKiB + 4096)
      << "huge " << r.maxRssKiB << " KiB, small " << reference.maxRssKiB << " KiB";

  const std::string output = dir / (std::string("huge.") + format.name);
  const test::DecodedAudio audio = test::DecodeFile(output);
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_EQ(audio.codec, format.codec);
  EXPECT_EQ(audio.sampleRate, format.rate);
  EXPECT_EQ(audio.channels, format.channels);
  EXPECT_NEAR(audio.decodedSeconds(), seconds, 0.2);
  fs::remove(output);
}

class HugeInput : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(HugeInput, AdmittedWithItsPlayingTimeAndConvertedInFull) {
  const std::uint32_t dataBytes = GetParam();
  test::TempDir dir;
  const std::string huge = dir / "huge.wav", small = dir / "small.wav";
  WriteSparseWav(huge, dataBytes);
  WriteSparseWav(small, kFrameBytes * kRate);  // one second

  RecordingMessages messages;
  {
    ScopedMessageService scoped(messages);
    WaveInfo info;
    ASSERT_TRUE(ReadWaveInfo(huge, info));
    EXPECT_EQ(info.DataSize, dataBytes);
    EXPECT_EQ(info.FileSize, std::min<std::uint64_t>(44ull + dataBytes, 0xFFFFFFFFull));
    EXPECT_EQ(info.Duration, dataBytes / (kRate * kFrameBytes));
  }
  EXPECT_TRUE(messages.Entries().empty());

  const double seconds = double(dataBytes / kFrameBytes) / kRate;  // whole frames only
  const Format formats[] = {
      {"mp3", "mp3", 48000, 1}, {"wma", "wmav2", 44100, 2}, {"ogg", "vorbis", 48000, 1}};
  for (const Format& format : formats) {
    if (!test::EncoderBuilt(format.name)) {
      std::cerr << format.name << " encoder library not built: skipped\n";
      continue;
    }
    ExpectConvertedInFullWithFlatMemory(dir, small, huge, format, seconds);
  }
}

// An RF64 file of 24-bit samples: its ds64 chunk holds the sizes a 32-bit header cannot.
void WriteSparseRf64(const std::string& path, std::uint64_t frames) {
  constexpr std::uint32_t frameBytes = kChannels * 3;
  const std::uint64_t dataBytes = frames * frameBytes;
  const std::uint64_t headerBytes = 80;
  auto u64 = [](test::RiffBuilder& b, std::uint64_t v) {
    b.U32(static_cast<std::uint32_t>(v)).U32(static_cast<std::uint32_t>(v >> 32));
  };
  test::RiffBuilder header;
  header.Raw("RF64").U32(0xFFFFFFFF).Raw("WAVE").Raw("ds64").U32(28);
  u64(header, headerBytes + dataBytes - 8);
  u64(header, dataBytes);
  u64(header, frames);
  header.U32(0).Fmt(1, kChannels, kRate, 24).Raw("data").U32(0xFFFFFFFF);
  header.Save(path);
  ASSERT_EQ(fs::file_size(path), headerBytes);
  fs::resize_file(path, headerBytes + dataBytes);
}

TEST(HugeRf64, BeyondFourGiBIsAdmittedWithItsLengthAndConvertedInFull) {
  test::TempDir dir;
  const std::string huge = dir / "huge.wav", small = dir / "small.wav";
  const std::uint64_t frames = 12'600'000;  // 4.5 GiB of data, 262.5 seconds
  WriteSparseRf64(huge, frames);
  WriteSparseRf64(small, kRate);
  ASSERT_GT(fs::file_size(huge), 0x100000000ull);

  RecordingMessages messages;
  {
    ScopedMessageService scoped(messages);
    AdmittedFile admitted;
    ASSERT_TRUE(AdmitAudioFile(huge, true, admitted));
    EXPECT_EQ(admitted.entry.Time, "04:22");
    EXPECT_EQ(admitted.entry.Size, std::to_string(fs::file_size(huge) / 1024) + " kB");
  }
  EXPECT_TRUE(messages.Entries().empty());

  const double seconds = double(frames) / kRate;
  const Format formats[] = {
      {"mp3", "mp3", 48000, 1}, {"wma", "wmav2", 44100, 2}, {"ogg", "vorbis", 48000, 1}};
  for (const Format& format : formats) {
    if (!test::EncoderBuilt(format.name)) continue;
    ExpectConvertedInFullWithFlatMemory(dir, small, huge, format, seconds);
  }
}

INSTANTIATE_TEST_SUITE_P(Huge, HugeInput,
                         ::testing::Values(0x80000000u + 4 * kFrameBytes * kRate + 2u, 0xFFFFFFFEu),
                         [](const auto& info) {
                           return info.param == 0xFFFFFFFEu ? std::string("FourGiBMinusTwo")
                                                            : std::string("JustOverTwoGiB");
                         });

}  // namespace
}  // namespace sonnetrix
