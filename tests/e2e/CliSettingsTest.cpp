// sonnetrix-cli --settings: a Sonnetrix.ini supplies what the command line leaves out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/IniFile.h"
#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

namespace fs = std::filesystem;

using Result = test::CliResult;
using test::ReadFileBytes;

// Runs the converter quietly with `args`, as the user `uid` when one is given. A converter still
// running after 30 s is ended by its alarm.
Result RunCli(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
  args.insert(args.begin(), "--quiet");
  test::ChildLimits limits;
  limits.user = uid;
  limits.alarmSeconds = 30;
  return test::RunCli(args, limits);
}

class CliSettings : public testing::Test {
 protected:
  void SetUp() override { test::WriteToneWav(wav, 22050, 1, 16, 0.5, 880); }

  void Settings(const std::string& content) { std::ofstream(ini, std::ios::binary) << content; }

  // The MP3 written at `path`: a real stream of the source's tone, and its frames' bit rates.
  std::vector<int> Mp3Bitrates(const std::string& path) {
    const test::DecodedAudio mp3 = test::DecodeFile(path);
    EXPECT_TRUE(mp3.ok) << path << ": " << mp3.error;
    EXPECT_EQ(mp3.codec, "mp3");
    EXPECT_EQ(mp3.sampleRate, 22050);
    EXPECT_NEAR(test::DominantFrequency(mp3.planes.at(0), mp3.sampleRate), 880, 3);
    return mp3.mp3FrameBitrates;
  }

  test::TempDir dir;
  const std::string wav = dir / "tone.wav";
  const std::string ini = dir / "Sonnetrix.ini";
};

TEST_F(CliSettings, BitRateAndFlagsComeFromTheFile) {
  Settings("[General]\r\nOutputFormat=1\r\n[MP3]\r\nBitrate=1\r\nCRC=1\r\n");
  const Result r = RunCli({"--settings", ini, wav});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Mp3Bitrates(dir / "tone.mp3"), std::vector<int>{64});
  const std::string bytes = ReadFileBytes(dir / "tone.mp3");
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]) & 1, 0);  // CRC-protected frames
}

TEST_F(CliSettings, CustomFolderWithOrWithoutFinalDelimiter) {
  for (const std::string& folder : {dir / "out one", dir / "out two/"}) {
    SCOPED_TRACE(folder);
    fs::create_directories(folder);
    Settings("[General]\nCustomDir=1\nOutputDir=" + folder + "\n");
    const Result r = RunCli({"--settings", ini, wav});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string written = (fs::path(folder) / "tone.mp3").string();
    EXPECT_EQ(Mp3Bitrates(written), std::vector<int>{128});
    fs::remove(written);
  }
  EXPECT_FALSE(fs::exists(dir / "tone.mp3"));
  // Without CustomDir=1 the stored folder is not used.
  Settings("[General]\nCustomDir=0\nOutputDir=" + (dir / "out one") + "\n");
  ASSERT_EQ(RunCli({"--settings", ini, wav}).status, 0);
  EXPECT_TRUE(fs::exists(dir / "tone.mp3"));
  EXPECT_FALSE(fs::exists(dir / "out one/tone.mp3"));
}

TEST_F(CliSettings, CommandLineOptionsOverrideTheFile) {
  fs::create_directories(dir / "from file");
  fs::create_directories(dir / "from line");
  Settings("[General]\nOutputFormat=2\nCustomDir=1\nOutputDir=" + (dir / "from file") +
           "\n[MP3]\nBitrate=1\n[WMA]\nBitrate=0\n");
  const Result r =
      RunCli({"--settings", ini, "-f", "mp3", "-b", "96", "-o", dir / "from line", wav});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Mp3Bitrates(dir / "from line/tone.mp3"), std::vector<int>{96});
  EXPECT_TRUE(fs::is_empty(dir / "from file"));

  // The file's format decides which list a given bit rate belongs to: 48 is a WMA rate only.
  const Result wma = RunCli({"--settings", ini, "-b", "48", wav});
  EXPECT_NE(wma.status, 2) << wma.err;
  EXPECT_EQ(wma.err.find("bit rate"), std::string::npos) << wma.err;
  EXPECT_FALSE(fs::exists(dir / "from file/tone.mp3"));
}

TEST_F(CliSettings, BadOrMissingFileIsAUsageError) {
  Settings("[General]\nOutputFormat=1\n[MP3]\nBitrate=2\n[WMA]\nBitrate=abc\n");
  const Result bad = RunCli({"--settings", ini, wav});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("'abc' is not a valid integer value"), std::string::npos) << bad.err;
  const Result missing = RunCli({"--settings", dir / "missing.ini", wav});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("--settings"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(dir / "tone.mp3"));
}

// A file named on purpose that cannot be used is an error, never silently the defaults; a FIFO
// is not waited on and a huge file is not loaded.
TEST_F(CliSettings, UnusableFileIsAUsageError) {
  const std::string fifo = dir / "fifo.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir / "huge.ini";
  std::ofstream(huge) << "[General]\nOutputFormat=3\n";
  fs::resize_file(huge, kMaxIniFileBytes + 1);
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "is not a regular file"},
      {"/dev/stdin", "is not a regular file"},
      {huge, "is larger than 1 MiB"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    const Result r = RunCli({"--settings", path, wav});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("--settings: " + path + " " + reason), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "tone.mp3"));

  if (geteuid() != 0) GTEST_SKIP() << "another user needs root to switch to";
  // A file only root may read, for another user.
  Settings("[General]\nOutputFormat=1\n");
  chmod(ini.c_str(), 0600);
  chmod(dir.path().c_str(), 0755);
  // A copy of the converter the other user can reach: the build folder may be private.
  const std::string cli = dir / "sonnetrix-cli";
  fs::copy_file(test::CliPath(), cli);
  test::ChildLimits limits;
  limits.user = 65534;
  limits.alarmSeconds = 30;
  const Result r = test::RunProgram({cli, "--quiet", "--settings", ini, wav}, limits);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("--settings: " + ini + " cannot be read: Permission denied"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace sonnetrix
