// Standard descriptors that are closed or lead nowhere, stop signals, and hostile text in usage
// errors: no message ever lands in an output, no run is ended by a reader that went away, and an
// output left incomplete is named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/StandardStreams.h"
#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/Temporaries.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

namespace fs = std::filesystem;
using test::CliStreams;
using test::Contains;

// In a child: 0 and 2 closed, 1 a pipe without reader. Closed ones are filled with /dev/null, an
// open one is kept, the next file gets a number above 2, and a write to the dead pipe fails without
// a signal.
TEST(StandardStreams, ClosedOnesAreFilledAndDeadPipesDoNotKill) {
  test::TempDir dir;
  const std::string file = dir / "f";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int ends[2];
    if (pipe(ends) != 0) _exit(10);
    dup2(ends[1], 1);
    close(ends[0]);
    close(ends[1]);
    close(0);
    close(2);
    signal(SIGPIPE, SIG_DFL);
    if (!PrepareStandardStreams()) _exit(11);
    struct stat null {
    }, st{};
    stat("/dev/null", &null);
    for (int fd : {0, 2}) {
      if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev) _exit(12);
      if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) _exit(13);
    }
    if (fstat(1, &st) != 0 || !S_ISFIFO(st.st_mode)) _exit(14);
    if (open(file.c_str(), O_WRONLY | O_CREAT, 0600) <= 2) _exit(15);
    if (write(1, "x", 1) != -1 || errno != EPIPE) _exit(16);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StandardStreams, ControlCharactersAreEscaped) {
  EXPECT_EQ(EscapeControlCharacters("a\x1b]0;t\x07\n\x7f\x01 \xC3\xA9 ~"),
            "a\\x1B]0;t\\x07\\x0A\\x7F\\x01 \xC3\xA9 ~");
}

struct Format {
  const char* name;
  const char* codec;
  std::string magic;  // the first bytes of a file in this format
};

const Format kFormats[] = {
    {"mp3", "mp3", "\xFF\xFB"},
    {"wma", "wmav2", "\x30\x26\xB2\x75\x8E\x66\xCF\x11"},
    {"ogg", "vorbis", "OggS"},
};

void PrintTo(const Format& format, std::ostream* out) {
  *out << format.name;
}

std::string FormatName(const ::testing::TestParamInfo<Format>& info) {
  return info.param.name;
}

// A stereo 44.1 kHz tone whose data chunk declares twice the samples it holds.
void WriteEndingEarly(const std::string& path, double seconds, double frequency) {
  const auto frames = static_cast<std::size_t>(seconds * 44100);
  const auto samples = test::LittleEndianBytes(test::Tone16(frequency, 44100, 2, frames));
  test::RiffBuilder()
      .Preamble()
      .Fmt(1, 2, 44100, 16)
      .Data(samples, static_cast<std::uint32_t>(samples.size() * 2))
      .Save(path);
}

// The output holds the tone of its own source, from its very first byte, and nothing else.
void ExpectWhole(const std::string& path, const Format& format, double seconds, double frequency) {
  SCOPED_TRACE(path);
  const std::string bytes = test::ReadFileBytes(path);
  EXPECT_EQ(bytes.substr(0, format.magic.size()), format.magic);
  for (const char* message : {"warning", "converted", "sonnetrix"}) {
    EXPECT_FALSE(Contains(bytes, message)) << message;
  }
  const test::DecodedAudio audio = test::DecodeFile(path);
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_EQ(audio.codec, format.codec);
  EXPECT_EQ(audio.sampleRate, 44100);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_NEAR(audio.decodedSeconds(), seconds, 0.15);
  EXPECT_NEAR(test::DominantFrequency(audio.planes[0], audio.sampleRate), frequency, 5);
}

// A long source and three whose data end early, each with the frequency that tells its output.
// While one worker converts the long one, the other converts the short ones and writes a warning
// after each.
struct Sources {
  struct Source {
    const char* name;
    double seconds, frequency;
  };
  const std::vector<Source> list = {
      {"early1", 0.4, 550}, {"long", 2.0, 440}, {"early2", 0.4, 660}, {"early3", 0.4, 770}};

  explicit Sources(const test::TempDir& dir) {
    for (const Source& source : list) {
      const std::string path = dir / (source.name + std::string(".wav"));
      if (source.seconds > 1) {
        test::WriteToneWav(path, 44100, 2, 16, source.seconds, source.frequency);
      } else {
        WriteEndingEarly(path, source.seconds, source.frequency);
      }
    }
  }
  // The sources in their order, or with the first two swapped.
  std::vector<std::string> Paths(const test::TempDir& dir, bool swapped = false) const {
    std::vector<std::string> paths;
    for (const Source& source : list) paths.push_back(dir / (source.name + std::string(".wav")));
    if (swapped) std::swap(paths[0], paths[1]);
    return paths;
  }
};

#define SKIP_WITHOUT_ENCODER(format) \
  if (!test::EncoderBuilt(format)) GTEST_SKIP() << (format) << " encoder library not built"

class CliStandardStreams : public ::testing::TestWithParam<Format> {};

// With standard descriptors closed, outputs would be opened on their numbers and receive the
// messages. Which output gets 2 depends on the workers' timing: several runs, in the orders and
// with the descriptors closed that make it most likely.
TEST_P(CliStandardStreams, ClosedDescriptorsNeverCarryMessagesIntoOutputs) {
  const Format& format = GetParam();
  SKIP_WITHOUT_ENCODER(format.name);
  test::TempDir dir;
  const Sources sources(dir);
  const std::string ext = std::string(".") + format.name;
  const std::pair<CliStreams, bool> shapes[] = {
      {CliStreams::Closed, false}, {CliStreams::Closed, true}, {CliStreams::InAndErrClosed, true}};
  for (int run = 0; run < 12; ++run) {
    const auto [streams, swapped] = shapes[run % 3];
    SCOPED_TRACE(run);
    std::vector<std::string> args = {"-j", "2", "-f", format.name};
    for (const std::string& path : sources.Paths(dir, swapped)) args.push_back(path);
    const test::CliResult r = test::RunCli(args, {}, streams);
    EXPECT_EQ(r.status, 0);
    for (const auto& source : sources.list) {
      ExpectWhole(dir / (source.name + ext), format, source.seconds, source.frequency);
    }
    if (HasFailure()) break;
  }
}

// A reader of stderr that has gone: every message fails, the run goes on, every output is whole,
// and the exit status still tells the file that failed.
TEST_P(CliStandardStreams, StderrWithoutReaderDoesNotEndTheRun) {
  const Format& format = GetParam();
  SKIP_WITHOUT_ENCODER(format.name);
  test::TempDir dir;
  const Sources sources(dir);
  std::ofstream(dir / "bad.wav") << "not a wave";
  const std::string ext = std::string(".") + format.name;
  std::vector<std::string> args = {"-j", "2", "-f", format.name, dir / "bad.wav"};
  for (const std::string& path : sources.Paths(dir)) args.push_back(path);
  // An earlier copy of every output, which the run must replace in full.
  for (const auto& source : sources.list) {
    std::ofstream(dir / (source.name + ext)) << "an earlier copy";
  }
  const test::CliResult r = test::RunCli(args, {}, CliStreams::ErrReaderGone);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);  // bad.wav
  for (const auto& source : sources.list) {
    ExpectWhole(dir / (source.name + ext), format, source.seconds, source.frequency);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CliStandardStreams, ::testing::ValuesIn(kFormats), FormatName);

TEST(Cli, StdoutWithoutReaderDoesNotKill) {
  for (const char* option : {"--help", "--version"}) {
    const test::CliResult r = test::RunCli({option}, {}, CliStreams::OutReaderGone);
    EXPECT_EQ(r.signal, 0) << option;
    EXPECT_EQ(r.status, 0) << option;
  }
}

bool Begun(const std::string& output) {
  std::error_code error;
  return fs::file_size(output, error) >= 4096 && !error;
}

// A second signal ends the process at once, by that signal, naming the outputs being written.
TEST(Cli, SecondSignalEndsAtOnceNamingOutputsBeingWritten) {
  test::TempDir dir;
  test::WriteToneWav(dir / "one.wav", 44100, 2, 16, 120, 440);
  test::WriteToneWav(dir / "two.wav", 44100, 2, 16, 120, 880);
  test::CliChild child({"-j", "2", dir / "one.wav", dir / "two.wav"});
  // Outputs are written under temporary names until they are complete.
  for (int i = 0; i < 400 && test::TemporaryFilesOfAtLeast(dir.path(), 4096) < 2; ++i) {
    usleep(25000);
  }
  const std::vector<std::string> temporaries = test::TemporaryFilesIn(dir.path());
  ASSERT_EQ(temporaries.size(), 2u);
  const std::string &one = temporaries[0], &two = temporaries[1];
  ASSERT_TRUE(Begun(one) && Begun(two));
  // Both arrive together on resuming, before any worker reaches its next chunk.
  kill(child.pid(), SIGSTOP);
  kill(child.pid(), SIGINT);
  kill(child.pid(), SIGTERM);
  kill(child.pid(), SIGCONT);
  const test::CliResult r = child.Wait();
  EXPECT_TRUE(r.signal == SIGINT || r.signal == SIGTERM) << r.signal;
  EXPECT_TRUE(Contains(r.err, "Left incomplete: " + one + "\n")) << r.err;
  EXPECT_TRUE(Contains(r.err, "Left incomplete: " + two + "\n")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "one.mp3") ||
               std::filesystem::exists(dir / "two.mp3"));
}

// Usage errors quote what the user gave: escape sequences in it are shown, never sent as they are.
TEST(Cli, UsageErrorsEscapeControlCharacters) {
  test::TempDir dir;
  const std::string title = "\x1b]0;owned\x07";
  std::ofstream(dir / "a.wav") << "";
  std::ofstream(dir / "file") << "";
  std::ofstream(dir / "bad.ini") << "[MP3]\nBitrate=" << title << "\n";
  std::ofstream(dir / "dir.ini") << "[General]\nCustomDir=1\nOutputDir=" << dir / "file/" << title
                                 << "\n";
  std::filesystem::create_directory(dir / (title + ".ini"));  // a settings file that is a folder
  const std::vector<std::vector<std::string>> cases = {
      {"--settings", dir / "bad.ini", dir / "a.wav"},
      {"--settings", dir / "dir.ini", dir / "a.wav"},
      {"-o", dir / "file/" + title, dir / "a.wav"},
      {"-f", title, dir / "a.wav"},
      {"--settings", dir / title, dir / "a.wav"},
      {"--settings", dir / (title + ".ini"), dir / "a.wav"},
      {"--" + title, dir / "a.wav"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1]);
    const test::CliResult r = test::RunCli(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, "\\x1B]0;owned\\x07")) << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace sonnetrix
