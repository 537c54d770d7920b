// sonnetrix-cli as a user runs it: exit status, messages on stderr, real MP3 output.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/Temporaries.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

using Result = test::CliResult;
using Child = test::CliChild;
using test::Contains;
using test::RunCli;

std::string Bytes(const std::string& path) {
  return test::ReadFileBytes(path);
}

TEST(Cli, UsageErrorsExitWithTwoAndSayWhatIsAllowed) {
  test::TempDir dir;
  test::WriteToneWav(dir / "a.wav", 8000, 1, 16, 0.2);
  struct Case {
    std::vector<std::string> args;
    const char* mentions;
  };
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
  EXPECT_FALSE(std::filesystem::exists(dir / "a.mp3"));
}

TEST(Cli, HelpAndVersion) {
  Result help = RunCli({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option :
       {"--format", "--bitrate", "--quality", "--crc", "--copyright", "--original", "--private",
        "--output-dir", "--jobs", "--quiet", "--wav-only", "--any-audio", "--downmix"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  Result version = RunCli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(Contains(version.out, "sonnetrix-cli 2.3 (lame-enc 3.")) << version.out;
}

TEST(Cli, ConvertsWhatItCanAndReportsTheRest) {
  test::TempDir dir;
  test::WriteToneWav(dir / "good.wav", 44100, 2, 16, 1.0, 1000);
  test::RiffBuilder()
      .Preamble()
      .Fmt(1, 2, 44100, 24)
      .Data(std::vector<std::uint8_t>(600))
      .Save(dir / "deep.wav");
  std::ofstream(dir / "notes.wav") << "not a wave";
  // The classic admission: by default the 24-bit file would be converted too.
  const Result r = RunCli(
      {"--wav-only", dir / "good.wav", dir / "missing.wav", dir / "deep.wav", dir / "notes.wav"});
  EXPECT_EQ(r.status, 1);
  // Every message names its file.
  EXPECT_TRUE(Contains(r.err, (dir / "missing.wav") + ": sonnetrix-cli: Cannot open the file!\n"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, (dir / "deep.wav") + ": sonnetrix-cli: Not PCM formats!\n")) << r.err;
  EXPECT_TRUE(Contains(r.err, (dir / "notes.wav") + ": ERROR: This is not a valid Wave file.\n"))
      << r.err;
  EXPECT_NE(r.err.find("1 of 4 files converted."), std::string::npos) << r.err;
  const test::DecodedAudio mp3 = test::DecodeFile(dir / "good.mp3");
  ASSERT_TRUE(mp3.ok) << mp3.error;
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
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]) & 1, 0);
}

TEST(Cli, ParallelJobsWriteTheSameBytes) {
  test::TempDir dir;
  std::vector<std::string> inputs;
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(dir / ("f" + std::to_string(i) + ".wav"));
    test::WriteToneWav(inputs.back(), 44100, 2, 16, 1.0 + i * 0.3, 300 + 200 * i);
  }
  std::vector<std::string> serial = {"--quiet", "-j", "1", "-o", dir / "serial"};
  std::vector<std::string> parallel = {"--quiet", "-j", "4", "-o", dir / "parallel"};
  for (auto* args : {&serial, &parallel}) {
    args->insert(args->end(), inputs.begin(), inputs.end());
    const Result r = RunCli(*args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (int i = 0; i < 4; ++i) {
    const std::string name = "/f" + std::to_string(i) + ".mp3";
    EXPECT_EQ(Bytes(dir.path().string() + "/serial" + name),
              Bytes(dir.path().string() + "/parallel" + name))
        << name;
  }
}

// Links and hard links in the output folder must never lead a run to write one of its sources.
TEST(Cli, NoSourceIsEverWritten) {
  struct Case {
    const char* name;
    bool hard;
    bool customDir;
  };
  const Case cases[] = {{"link beside the sources", false, false},
                        {"hard link beside the sources", true, false},
                        {"link in the output folder", false, true},
                        {"hard link in the output folder", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::WriteToneWav(dir / "s1.wav", 22050, 1, 16, 0.5, 440);
    test::WriteToneWav(dir / "s2.wav", 22050, 1, 16, 0.5, 880);
    const std::string folder = c.customDir ? dir / "out" : dir.path().string();
    std::filesystem::create_directories(folder);
    const std::string trap = folder + "/s1.mp3";
    if (c.hard) {
      std::filesystem::create_hard_link(dir / "s2.wav", trap);
    } else {
      std::filesystem::create_symlink(dir / "s2.wav", trap);
    }
    const std::string s1 = Bytes(dir / "s1.wav"), s2 = Bytes(dir / "s2.wav");
    std::vector<std::string> args = {"-j", "1", dir / "s1.wav", dir / "s2.wav"};
    if (c.customDir) args.insert(args.begin(), {"-o", folder});
    const Result r = RunCli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(
        r.err, (dir / "s1.wav") + ": Error: The output file is the same as the source file\n"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "1 of 2 files converted.")) << r.err;
    EXPECT_EQ(Bytes(dir / "s1.wav"), s1);
    EXPECT_EQ(Bytes(dir / "s2.wav"), s2);
    const test::DecodedAudio mp3 = test::DecodeFile(folder + "/s2.mp3");
    ASSERT_TRUE(mp3.ok) << mp3.error;
    EXPECT_NEAR(test::DominantFrequency(mp3.planes[0], mp3.sampleRate), 880, 3);
  }
}

// Two sources with one output: the first result stays and the second is reported as failed; the
// same file given twice is converted once.
TEST(Cli, CollidingOutputsAreReportedAndRepeatsConvertedOnce) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  test::WriteToneWav(dir / "a/x.wav", 22050, 1, 16, 0.5, 440);
  test::WriteToneWav(dir / "b/x.wav", 22050, 1, 16, 0.5, 880);
  test::WriteToneWav(dir / "y.wav", 22050, 1, 16, 0.5, 440);
  test::WriteToneWav(dir / "y.WAV", 22050, 1, 16, 0.5, 880);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // expected on stderr
    std::string output;   // holds the first source's 440 Hz tone
  };
  const Case cases[] = {
      {{"-j", "2", "-o", dir / "out", dir / "a/x.wav", dir / "b/x.wav"},
       1,
       (dir / "b/x.wav") + ": Error: " + (dir / "b/x.wav") + " would overwrite the output of " +
           (dir / "a/x.wav") + "\n1 of 2 files converted.",
       dir / "out/x.mp3"},
      {{"-j", "2", dir / "y.wav", dir / "y.WAV"},
       1,
       (dir / "y.WAV") + ": Error: " + (dir / "y.WAV") + " would overwrite the output of " +
           (dir / "y.wav") + "\n1 of 2 files converted.",
       dir / "y.mp3"},
      {{"-j", "2", dir / "a/x.wav", dir / "a/../a/x.wav"},
       0,
       "2 of 2 files converted.",
       dir / "a/x.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Result r = RunCli(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    const test::DecodedAudio mp3 = test::DecodeFile(c.output);
    ASSERT_TRUE(mp3.ok) << mp3.error;
    EXPECT_NEAR(test::DominantFrequency(mp3.planes[0], mp3.sampleRate), 440, 3);
  }
}

// A message with a second line (the output and the system's reason) reads as one message: the
// second line indented, nothing in it escaped or split wrongly.
TEST(Cli, CreateFailureNamesTheOutputAndTheReason) {
  test::TempDir dir;
  test::WriteToneWav(dir / "a.wav", 22050, 1, 16, 0.2, 440);
  std::ofstream(dir / "regular") << "x";
  std::filesystem::create_symlink("regular/a.mp3", dir / "a.mp3");  // leads under a regular file
  const Result r = RunCli({"--quiet", dir / "a.wav"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, (dir / "a.wav") + ": Error: Could not create the output file.\n  " +
                       (dir / "a.mp3") + ": Not a directory\n")
      << r.err;
}

// Hostile headers: memory stays small, a corrupt size does not make output without end, and the
// data that ends early is converted and named in a warning.
TEST(Cli, HostileHeaders) {
  test::TempDir dir;
  // 65535 channels of 8 bits (the widest frame the format allows) and of 16 bits (too wide).
  test::RiffBuilder()
      .Preamble()
      .Fmt(1, 65535, 8000, 8)
      .Data(std::vector<std::uint8_t>(65535 * 4, 128))
      .Save(dir / "wide8.wav");
  test::RiffBuilder()
      .Preamble()
      .Fmt(1, 65535, 8000, 16)
      .Data(std::vector<std::uint8_t>(64))
      .Save(dir / "wide16.wav");
  Result wide = RunCli({"-j", "1", dir / "wide8.wav", dir / "wide16.wav"});
  EXPECT_EQ(wide.status, 1);
  EXPECT_TRUE(Contains(wide.err, (dir / "wide16.wav") + ": sonnetrix-cli: Not PCM formats!"))
      << wide.err;
  EXPECT_TRUE(Contains(wide.err, "1 of 2 files converted.")) << wide.err;
  // Against the same bytes as one channel: what the program needs anyway differs by build and
  // machine (a sanitizer's runtime alone can take 30 MiB), the cost of the width must not.
  test::RiffBuilder()
      .Preamble()
      .Fmt(1, 1, 8000, 8)
      .Data(std::vector<std::uint8_t>(65535 * 4, 128))
      .Save(dir / "narrow8.wav");
  const Result narrow = RunCli({"-j", "1", dir / "narrow8.wav"});
  EXPECT_EQ(narrow.status, 0) << narrow.err;
  EXPECT_LT(wide.maxRssKiB, narrow.maxRssKiB + 16 * 1024)
      << "wide " << wide.maxRssKiB << " KiB, one channel " << narrow.maxRssKiB << " KiB";

  // A 144-byte 8-bit file that declares 4 GiB of data, and 16-bit data cut to 1 of 10 seconds.
  const auto tone8 = test::Tone8(1000, 8000, 1, 100);
  test::RiffBuilder()
      .Preamble()
      .Fmt(1, 1, 8000, 8)
      .Data(tone8, 0xFFFFFFFFu)
      .Save(dir / "huge8.wav");
  ASSERT_EQ(std::filesystem::file_size(dir / "huge8.wav"), 144u);
  const auto tone16 = test::LittleEndianBytes(test::Tone16(1000, 22050, 2, 22050));
  test::RiffBuilder()
      .Preamble()
      .Fmt(1, 2, 22050, 16)
      .Data(tone16, 22050 * 4 * 10)
      .Save(dir / "cut16.wav");
  const std::string before8 = Bytes(dir / "huge8.wav"), before16 = Bytes(dir / "cut16.wav");
  const Result r = RunCli({dir / "huge8.wav", dir / "cut16.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      Contains(r.err, (dir / "cut16.wav") + ": warning: the data ends after 1.0 of 10.0 seconds\n"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, (dir / "huge8.wav") + ": warning: the data ends after 0.0 of"))
      << r.err;
  const test::DecodedAudio huge = test::DecodeFile(dir / "huge8.mp3");
  ASSERT_TRUE(huge.ok) << huge.error;
  EXPECT_LT(huge.decodedSeconds(), 0.5);
  const test::DecodedAudio cut = test::DecodeFile(dir / "cut16.mp3");
  ASSERT_TRUE(cut.ok) << cut.error;
  EXPECT_NEAR(cut.decodedSeconds(), 1.0, 0.1);
  EXPECT_NEAR(test::DominantFrequency(cut.planes[1], cut.sampleRate), 1000, 3);
  EXPECT_EQ(Bytes(dir / "huge8.wav"), before8);
  EXPECT_EQ(Bytes(dir / "cut16.wav"), before16);
}

// A failure without a message of its own (the WMA writer reports a failed write only as a result)
// still names the file.
TEST(Cli, SilentFailuresStillNameTheFile) {
  test::TempDir dir;
  test::WriteToneWav(dir / "long.wav", 44100, 2, 16, 10);
  const Result r = Child({"-f", "wma", dir / "long.wav"}, {.fileSize = 16384}).Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, (dir / "long.wav") + ": not converted\n0 of 1 files converted."))
      << r.err;
}

// A sample rate no encoder can honour is refused, never converted at another rate.
TEST(Cli, AbsurdSampleRatesAreRefused) {
  test::TempDir dir;
  const auto samples = test::LittleEndianBytes(test::Tone16(440, 8000, 1, 8000));
  test::RiffBuilder().Preamble().Fmt(1, 1, 3000000000u, 16).Data(samples).Save(dir / "fast.wav");
  test::RiffBuilder().Preamble().Fmt(1, 1, 0, 16).Data(samples).Save(dir / "still.wav");
  const Result r = RunCli({"-j", "1", dir / "fast.wav", dir / "still.wav"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      Contains(r.err, (dir / "fast.wav") + ": Lame Encoder: Could not initialize Lame encoder\n"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, (dir / "still.wav") + ": sonnetrix-cli: Not PCM formats!\n"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "0 of 2 files converted.")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "fast.mp3"));
}

// A rate that the chosen encoder does not take is refused with that reason on a second line; an
// output that already exists keeps its bytes.
TEST(Cli, UnsupportedRatesAreNamedAndExistingOutputsKept) {
  struct Case {
    const char* format;
    std::uint32_t rate;
    const char* message;
  };
  const Case cases[] = {
      {"wma", 999,
       "WMA Audio SDK: Failed to Set Input Format\n  The sample rate of 999 Hz is not supported "
       "(1000 to 768000 Hz).\n"},
      {"ogg", 768000,
       "vorbis: Failed to open the encoding stream.\n  The sample rate of 768000 Hz is not "
       "supported.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    test::TempDir dir;
    const std::string name = "r" + std::to_string(c.rate);
    test::RiffBuilder()
        .Preamble()
        .Fmt(1, 1, c.rate, 16)
        .Data(test::LittleEndianBytes(test::Tone16(300, c.rate, 1, c.rate / 10)))
        .Save(dir / (name + ".wav"));
    std::filesystem::create_directory(dir / "out");
    const std::string output = dir / ("out/" + name + "." + c.format);
    std::ofstream(output) << "old\n";
    const Result r = RunCli({"-f", c.format, "-o", dir / "out", dir / (name + ".wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, (dir / (name + ".wav")) + ": " + c.message)) << r.err;
    EXPECT_EQ(Bytes(output), "old\n");
  }
}

// WMA from no samples, or from too few to come out of the resampler, is still a file that plays.
TEST(Cli, WmaOfNoOrFewSamplesPlays) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
  };
  const Case cases[] = {{"empty", 44100, 2, 0}, {"three", 8000, 2, 3}, {"one-fast", 768000, 1, 1}};
  test::TempDir dir;
  std::vector<std::string> args = {"-f", "wma"};
  for (const Case& c : cases) {
    test::RiffBuilder()
        .Preamble()
        .Fmt(1, c.channels, c.rate, 16)
        .Data(test::LittleEndianBytes(test::Tone16(440, c.rate, c.channels, c.frames)))
        .Save(dir / (std::string(c.name) + ".wav"));
    args.push_back(dir / (std::string(c.name) + ".wav"));
  }
  const Result r = RunCli(args);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::DecodedAudio wma = test::DecodeFile(dir / (std::string(c.name) + ".wma"));
    ASSERT_TRUE(wma.ok) << wma.error;
    EXPECT_EQ(wma.codec, "wmav2");
    EXPECT_EQ(wma.channels, 2);
    EXPECT_GT(wma.frames(), 0u);
    EXPECT_LT(wma.decodedSeconds(), 0.2);
  }
}

// A FIFO or a device given as input is refused at once, never read, never waited on.
TEST(Cli, PipesAndDevicesAreRefused) {
  test::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  Child child({dir / "pipe.wav", "/dev/zero"});
  // A reader that blocked on the FIFO would wait for this writer; give it a few seconds first.
  for (int i = 0; i < 100 && waitpid(child.pid(), nullptr, WNOHANG | WNOWAIT) == 0; ++i) {
    usleep(50000);
  }
  if (waitpid(child.pid(), nullptr, WNOHANG | WNOWAIT) == 0) {
    std::ofstream unblock(dir / "pipe.wav");  // lets a blocked reader end
    ADD_FAILURE() << "the converter blocked on a FIFO";
  }
  const Result r = child.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, (dir / "pipe.wav") + ": sonnetrix-cli: Cannot open the file!"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "/dev/zero: sonnetrix-cli: Cannot open the file!")) << r.err;
}

// Ctrl-C (and SIGTERM, SIGHUP alike) lets the chunk in hand finish, then names every output it
// left incomplete.
// A stop signal ends the run without leaving a cut-off output: the file in hand is written under a
// temporary name, which goes when the file stops.
TEST(Cli, InterruptLeavesNoPartialOutput) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    test::TempDir dir;
    test::WriteToneWav(dir / "long.wav", 44100, 2, 16, 120);
    const std::string before = Bytes(dir / "long.wav");
    Child child({"-j", "1", dir / "long.wav"});
    const auto begun = [&dir] { return test::TemporaryFilesOfAtLeast(dir.path(), 4096) > 0; };
    for (int i = 0; i < 400 && !begun(); ++i) usleep(25000);
    ASSERT_TRUE(begun());
    EXPECT_FALSE(std::filesystem::exists(dir / "long.mp3"));
    kill(child.pid(), signal);
    const Result r = child.Wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Cancelled.\n")) << r.err;
    EXPECT_FALSE(Contains(r.err, "Left incomplete")) << r.err;
    EXPECT_TRUE(Contains(r.err, "0 of 1 files converted.")) << r.err;
    EXPECT_EQ(Bytes(dir / "long.wav"), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

// A bit rate the sample rate cannot carry is lowered with a warning; usage errors read plainly.
TEST(Cli, LoweredBitRateAndPlainUsageErrors) {
  test::TempDir dir;
  test::WriteToneWav(dir / "low.wav", 22050, 1, 16, 0.5, 500);
  const Result r = RunCli({"-b", "320", dir / "low.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, (dir / "low.wav") +
                                  ": warning: the bit rate is lowered from 320 to 160 kbit/s, "
                                  "the highest at 22050 Hz\n"))
      << r.err;
  const test::DecodedAudio mp3 = test::DecodeFile(dir / "low.mp3");
  ASSERT_TRUE(mp3.ok) << mp3.error;
  EXPECT_EQ(mp3.mp3FrameBitrates, std::vector<int>{160});

  const Result jobs = RunCli({"-j", "0", dir / "low.wav"});
  EXPECT_EQ(jobs.status, 2);
  EXPECT_EQ(jobs.err, "--jobs: the number of files converted at once must be 1 or more\n");
}

// On a terminal, control characters in names are shown escaped, never sent as they are.
TEST(Cli, ControlCharactersAreEscapedOnATerminal) {
  test::TempDir dir;
  const std::string name = dir / "bad\x1b[31mname\n.wav";
  std::ofstream(name) << "not a wave";
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string cli = std::string(SONNETRIX_BIN_DIR) + "/sonnetrix-cli";
    execl(cli.c_str(), cli.c_str(), "--quiet", name.c_str(), nullptr);
    _exit(127);
  }
  std::string shown;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
  waitpid(pid, nullptr, 0);
  close(master);
  EXPECT_TRUE(Contains(shown, "bad\\x1B[31mname\\x0A.wav: ERROR: This is not a valid Wave file."))
      << shown;
  EXPECT_FALSE(Contains(shown, "\x1b[31m")) << shown;
}

}  // namespace
}  // namespace sonnetrix
