// sonnetrix-cli as a user runs it: exit status, messages on stderr, real MP3 output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/Decode.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

// A status of -1 means the program did not end by a normal exit, for example because a signal
// killed it, so it can't be mistaken for a real exit code (0 to 255).
struct Result {
  int status = -1;
  std::string out, err;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the converter with `args` (no shell, so every argument arrives whole).
Result RunCli(const std::vector<std::string>& args) {
  // Output goes to files rather than pipes because the parent waits for the exit before it reads;
  // a full pipe would block the child for good.
  test::TempDir io;
  const std::string outPath = io / "out", errPath = io / "err";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    std::vector<std::string> argv = {std::string(SONNETRIX_BIN_DIR) + "/sonnetrix-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    // `raw` points into the strings of `argv`, so it is filled only once `argv` has stopped
    // growing. execv needs the closing null pointer to find the end of the list.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and 127 matches none of the statuses expected below.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(outPath), ReadText(errPath)};
}

std::string Bytes(const std::string& path) {
  return ReadText(path);
}

TEST(Cli, UsageErrorsExitWithTwoAndSayWhatIsAllowed) {
  test::TempDir dir;
  test::WriteToneWav(dir / "a.wav", 8000, 1, 16, 0.2);
  struct Case {
    std::vector<std::string> args;
    const char* mentions;
  };
  // Each row breaks one rule, and the message must name the option or list the allowed values. 320
  // is on the MP3 list but not on the WMA list, so the third row shows that the check depends on
  // the format.
  const Case cases[] = {
      {{"--bogus", dir / "a.wav"}, "--bogus"},
      {{"-b", "100", dir / "a.wav"}, "32 64 96 128 192 256 320"},
      {{"-f", "wma", "-b", "320", dir / "a.wav"}, "48 64 80 96 128 160"},
      {{"-f", "flac", dir / "a.wav"}, "--format"},
      {{"-q", "11", dir / "a.wav"}, "--quality"},
      {{"-j", "0", dir / "a.wav"}, "--jobs"},
      {{}, "files"},
  };
  for (const Case& c : cases) {
    const Result r = RunCli(c.args);
    EXPECT_EQ(r.status, 2) << c.mentions;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
  }
  // A refused command line must stop before `a.wav` is converted, although the file itself is
  // fine.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.mp3"));
}

TEST(Cli, HelpAndVersion) {
  Result help = RunCli({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--format", "--bitrate", "--quality", "--crc", "--copyright",
                             "--original", "--private", "--output-dir", "--jobs", "--quiet"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  Result version = RunCli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("lame-enc 3."), std::string::npos) << version.out;
}

TEST(Cli, ConvertsWhatItCanAndReportsTheRest) {
  test::TempDir dir;
  test::WriteToneWav(dir / "good.wav", 44100, 2, 16, 1.0, 1000);
  // The header is well formed and 600 bytes make 100 whole frames of 6 bytes, so this file is
  // refused for its 24 bits and not for damage.
  test::RiffBuilder()
      .Preamble()
      .Fmt(1, 2, 44100, 24)
      .Data(std::vector<std::uint8_t>(600))
      .Save(dir / "deep.wav");
  std::ofstream(dir / "notes.wav") << "not a wave";
  const Result r =
      RunCli({dir / "good.wav", dir / "missing.wav", dir / "deep.wav", dir / "notes.wav"});
  // Status 1 tells a run with failed files from a usage error (2) and from full success (0).
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sonnetrix-cli: Cannot open the file!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sonnetrix-cli: Not PCM formats!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR: This is not a valid Wave file."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 of 4 files converted."), std::string::npos) << r.err;
  const test::DecodedAudio mp3 = test::DecodeFile(dir / "good.mp3");
  ASSERT_TRUE(mp3.ok) << mp3.error;
  // No `-b` was given, so this also fixes the default of 128 kbit/s.
  EXPECT_EQ(mp3.mp3FrameBitrates, std::vector<int>{128});
  EXPECT_FALSE(std::filesystem::exists(dir / "deep.mp3"));

  const Result wma = RunCli({"-f", "wma", "-b", "96", "--quiet", dir / "good.wav"});
  EXPECT_EQ(wma.status, 0) << wma.err;
  const test::DecodedAudio decoded = test::DecodeFile(dir / "good.wma");
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.codec, "wmav2");
  EXPECT_EQ(decoded.bitRate, 96000);
  EXPECT_EQ(decoded.channels, 2);
  EXPECT_NEAR(decoded.decodedSeconds(), 1.0, 0.1);
  EXPECT_NEAR(test::DominantFrequency(decoded.planes[0], decoded.sampleRate), 1000, 3);
}

TEST(Cli, OptionsReachTheEncoderAndNamesArriveWhole) {
  test::TempDir dir;
  // The dash leads the file name, not the argument, which starts with the folder. Spaces, both
  // kinds of quote and a non-ASCII letter would be altered by any shell-like splitting.
  const std::string odd = dir / "-My Song 'live' \"é\".wav";
  test::WriteToneWav(odd, 22050, 1, 16, 1.0, 660);
  const Result r = RunCli({"-b", "64", "--crc", "-o", dir / "out dir", "--", odd});
  ASSERT_EQ(r.status, 0) << r.err;
  const test::DecodedAudio mp3 = test::DecodeFile(dir / "out dir/-My Song 'live' \"é\".mp3");
  ASSERT_TRUE(mp3.ok) << mp3.error;
  EXPECT_EQ(mp3.sampleRate, 22050);
  EXPECT_EQ(mp3.mp3FrameBitrates, std::vector<int>{64});
  EXPECT_NEAR(test::DominantFrequency(mp3.planes[0], mp3.sampleRate), 660, 3);
  // The CRC flag clears the protection bit of the frame header.
  const std::string bytes = Bytes(dir / "out dir/-My Song 'live' \"é\".mp3");
  ASSERT_GT(bytes.size(), 2u);
  // At 22050 Hz the second header byte is 0xF3 without a CRC and 0xF2 with one. This relies on the
  // file starting with a frame.
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]) & 1, 0);
}

TEST(Cli, ParallelJobsWriteTheSameBytes) {
  test::TempDir dir;
  std::vector<std::string> inputs;
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(dir / ("f" + std::to_string(i) + ".wav"));
    // Lengths of 1.0 to 1.9 s and tones of 300 to 900 Hz make the outputs differ, so swapped files
    // would show.
    test::WriteToneWav(inputs.back(), 44100, 2, 16, 1.0 + i * 0.3, 300 + 200 * i);
  }
  // Two sources with one output name: they go to one worker in order, the later one wins.
  std::filesystem::create_directory(dir / "other");
  test::WriteToneWav(dir / "other/f0.wav", 44100, 1, 16, 0.5, 5000);
  std::vector<std::string> serial = {"--quiet", "-j", "1", "-o", dir / "serial"};
  std::vector<std::string> parallel = {"--quiet", "-j", "4", "-o", dir / "parallel"};
  for (auto* args : {&serial, &parallel}) {
    args->insert(args->end(), inputs.begin(), inputs.end());
    args->push_back(dir / "other/f0.wav");
    const Result r = RunCli(*args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (int i = 0; i < 4; ++i) {
    const std::string name = "/f" + std::to_string(i) + ".mp3";
    EXPECT_EQ(Bytes(dir.path().string() + "/serial" + name),
              Bytes(dir.path().string() + "/parallel" + name))
        << name;
  }
  const test::DecodedAudio last = test::DecodeFile(dir / "parallel/f0.mp3");
  ASSERT_TRUE(last.ok);
  // Mono at 5000 Hz identifies `other/f0.wav`; the first `f0.wav` is stereo at 300 Hz.
  EXPECT_EQ(last.channels, 1);
  EXPECT_NEAR(test::DominantFrequency(last.planes[0], last.sampleRate), 5000, 5);
}

}  // namespace
}  // namespace sonnetrix
