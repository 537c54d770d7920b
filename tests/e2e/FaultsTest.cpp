// Injected faults: outputs whose writes fail part-way, output folders that cannot be created,
// sources that change between admission and conversion, a settings file that cannot be replaced,
// and Ctrl-C in the middle of a parallel run. Whatever happens, the run goes on with the next file,
// no failure is reported as success, and no source changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>

#include "conversion/ConvertThread.h"
#include "platform/Messages.h"
#include "settings/SettingsFile.h"
#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/Temporaries.h"
#include "wave/Waveinf.h"

namespace sonnetrix {
namespace {

namespace fs = std::filesystem;
using test::Contains;
using test::CountOf;
using test::ReadFileBytes;
using Kind = RecordingMessages::Kind;

struct Format {
  const char* name;  // the CLI's -f value and the output extension
  AudioFormat format;
  const char* caption;
  const char* createMessage;
  const char* codec;
};

const Format kFormats[] = {
    {"mp3", AudioFormat::MP3, "Lame Encoder", "Can not create the file.", "mp3"},
    {"wma", AudioFormat::WMA, "WMA Audio SDK", "Failed to Create Audio Writer", "wmav2"},
    {"ogg", AudioFormat::OGG, "vorbis", "Can not create the file.", "vorbis"},
};

// Test names carry the parameters; these keep pointer values out of them.
void PrintTo(const Format& format, std::ostream* out) {
  *out << format.name;
}

std::string FormatName(const ::testing::TestParamInfo<Format>& info) {
  return info.param.name;
}

#define SKIP_WITHOUT_ENCODER(format) \
  if (!test::EncoderBuilt(format)) GTEST_SKIP() << (format) << " encoder library not built"

// Checks a decoded output against the tone it was made from.
void ExpectTone(const std::string& path, const Format& format, double seconds, double frequency) {
  const test::DecodedAudio audio = test::DecodeFile(path);
  ASSERT_TRUE(audio.ok) << path << ": " << audio.error;
  EXPECT_EQ(audio.codec, format.codec);
  EXPECT_EQ(audio.sampleRate, 44100);
  EXPECT_EQ(audio.channels, 2);
  // Encoders add priming and padding (and MP3 two chunks of silence after short sources).
  EXPECT_NEAR(audio.decodedSeconds(), seconds, 0.15) << path;
  EXPECT_NEAR(test::DominantFrequency(audio.planes[0], audio.sampleRate), frequency, 5) << path;
}

class Records : public ConvertObserver {
 public:
  void FileStarted(const std::string&) override {}
  void ProgressChanged(int, int) override {
    if (onProgress) onProgress();
  }
  void FileFinished(const std::string& path, bool converted) override {
    finished[path] = converted;
  }
  void DataEndedEarly(const std::string& path, double, double) override { ended.push_back(path); }
  void RunFinished() override {}

  std::function<void()> onProgress;  // worker thread
  std::map<std::string, bool> finished;
  std::vector<std::string> ended;
};

void RunWorker(TConvertThread& worker) {
  worker.Resume();
  worker.WaitFor();
}

// ---------------------------------------------------------------------------------------------
// Writes that fail part-way: the file that hits the failure gets its adapter's write message once
// and fails; the next file is converted in full.

enum class WriteFault { FileSizeLimit, DiskFull };

struct WriteFaultCase {
  Format format;
  WriteFault fault;
};

void PrintTo(const WriteFaultCase& c, std::ostream* out) {
  *out << c.format.name << (c.fault == WriteFault::DiskFull ? " disk full" : " size limit");
}

class WritesFailPartWay : public ::testing::TestWithParam<WriteFaultCase> {};

TEST_P(WritesFailPartWay, ThatFileFailsOnceAndTheRunGoesOn) {
  const Format& format = GetParam().format;
  SKIP_WITHOUT_ENCODER(format.name);
  test::TempDir dir;
  const std::string big = dir / "big.wav", small = dir / "small.wav";
  test::WriteToneWav(big, 44100, 2, 16, 30.0, 1000);  // well over the limit in every format
  test::WriteToneWav(small, 44100, 2, 16, 0.5, 440);
  const std::string bigBytes = ReadFileBytes(big), smallBytes = ReadFileBytes(small);
  const std::string ext = std::string(".") + format.name;

  test::CliLimits limits;
  if (GetParam().fault == WriteFault::FileSizeLimit) {
    limits.fileSize = 32 * 1024;  // the small file's output fits, the big one's does not
  } else {
    // The big file's output goes through a link onto a disk too small for it.
    fs::create_directory(dir / "small disk");
    fs::create_symlink("small disk/big" + ext, dir / ("big" + ext));
    limits.smallDiskAt = dir / "small disk";
    limits.smallDiskBytes = 32 * 1024;
  }
  const test::CliResult r = test::RunCli({"-j", "1", "-f", format.name, big, small}, limits);
  if (r.status == test::kNoSmallDisk) GTEST_SKIP() << "no tmpfs in a mount namespace here";

  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.signal, 0);
  // One message, naming the file. WMA's writer reports nothing of its own: the CLI names the file.
  const std::string message = format.format == AudioFormat::WMA
                                  ? big + ": not converted\n"
                                  : big + ": " + format.caption + ": Can not write to the file.\n";
  EXPECT_EQ(CountOf(r.err, message), 1u) << r.err;
  EXPECT_EQ(CountOf(r.err, big + ": "), 1u) << r.err;
  EXPECT_FALSE(Contains(r.err, small + ": ")) << r.err;
  EXPECT_TRUE(Contains(r.err, "1 of 2 files converted.")) << r.err;
  ExpectTone(dir / ("small" + ext), format, 0.5, 440);
  // Outputs are whole or absent: the failed file left nothing, not even its temporary name.
  EXPECT_FALSE(fs::exists(dir / ("big" + ext)));
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_FALSE(Contains(entry.path().filename().string(), "partial")) << entry.path();
  }
  EXPECT_EQ(ReadFileBytes(big), bigBytes);
  EXPECT_EQ(ReadFileBytes(small), smallBytes);
}

std::vector<WriteFaultCase> WriteFaultCases() {
  std::vector<WriteFaultCase> cases;
  for (const Format& f : kFormats) {
    cases.push_back({f, WriteFault::FileSizeLimit});
    cases.push_back({f, WriteFault::DiskFull});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, WritesFailPartWay, ::testing::ValuesIn(WriteFaultCases()),
                         [](const auto& info) {
                           return std::string(info.param.format.name) +
                                  (info.param.fault == WriteFault::DiskFull ? "_DiskFull"
                                                                            : "_FileSizeLimit");
                         });

// ---------------------------------------------------------------------------------------------
// Output folders that cannot hold a file: each file gets the adapter's create message and fails;
// the run goes on.

class UnwritableOutputFolder : public ::testing::TestWithParam<Format> {};

TEST_P(UnwritableOutputFolder, EachFileGetsTheCreateMessage) {
  const Format& format = GetParam();
  SKIP_WITHOUT_ENCODER(format.name);
  test::TempDir dir;
  test::WriteToneWav(dir / "a.wav", 44100, 2, 16, 0.2, 440);
  test::WriteToneWav(dir / "b.wav", 22050, 1, 16, 0.2, 440);
  { std::ofstream(dir / "regular") << "x"; }

  const std::pair<std::string, std::string> folders[] = {
      {dir / "missing/deeper", "No such file or directory"},
      {dir / "regular/sub", "Not a directory"}};
  for (const auto& [folder, reason] : folders) {
    SCOPED_TRACE(folder);
    RecordingMessages messages;
    ScopedMessageService scoped(messages);
    Records records;
    TConvertThread worker(true, records);
    worker.InputPaths = {dir / "a.wav", dir / "b.wav"};
    worker.Settings.OutputFormat = format.format;
    worker.Settings.CustomDir = true;
    worker.Settings.OutputDir = folder;
    RunWorker(worker);
    // MP3 and OGG name the file and the reason on a second line; the WMA library does not say.
    const auto expected = [&](const std::string& name) {
      std::string text = format.createMessage;
      if (format.format != AudioFormat::WMA) text += "\n" + folder + "/" + name + ": " + reason;
      return RecordingMessages::Entry{Kind::Box, format.caption, text};
    };
    const std::string ext = std::string(".") + format.name;
    EXPECT_EQ(messages.Entries(), (std::vector{expected("a" + ext), expected("b" + ext)}));
    EXPECT_EQ(records.finished,
              (std::map<std::string, bool>{{dir / "a.wav", false}, {dir / "b.wav", false}}));
    EXPECT_FALSE(fs::exists(dir / "missing"));
  }

  // The CLI refuses such a folder before it converts anything.
  const auto r = test::RunCli({"-f", format.name, "-o", dir / "regular/sub", dir / "a.wav"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Contains(r.err, "is not a folder and cannot be created")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Faults, UnwritableOutputFolder, ::testing::ValuesIn(kFormats), FormatName);

// ---------------------------------------------------------------------------------------------
// Output names that are not regular files: a FIFO nobody reads (an open that waited for a reader
// would wait for good), a folder, a device, and links to a FIFO and a device. Each is refused with
// a message naming it and left as it was; the run goes on with the next file.

class OutputThatIsNotARegularFile : public ::testing::TestWithParam<Format> {};

// Runs `run` on a thread of its own; should it still be running after a while, it is blocked on
// the FIFO at `fifo`: a reader is opened there and drained until `run` ends, and false returned.
bool EndsWithoutAReader(const std::string& fifo, const std::function<void()>& run) {
  auto done = std::async(std::launch::async, run);
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  char sink[4096];
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    while (read(reader, sink, sizeof sink) > 0) {
    }
  }
  close(reader);
  return false;
}

TEST_P(OutputThatIsNotARegularFile, IsRefusedByNameAndTheRunGoesOn) {
  const Format& format = GetParam();
  SKIP_WITHOUT_ENCODER(format.name);
  test::TempDir dir;
  const std::string ext = std::string(".") + format.name;
  const auto out = [&](const std::string& name) { return dir / (name + ext); };
  ASSERT_EQ(mkfifo(out("fifo").c_str(), 0600), 0);
  fs::create_directory(out("folder"));
  fs::create_symlink("fifo" + ext, out("fifo link"));
  fs::create_symlink("/dev/null", out("null"));
  const std::vector<std::string> refused = {"fifo", "folder", "fifo link", "null"};
  std::vector<std::string> inputs;
  for (const std::string& name : refused) {
    inputs.push_back(dir / (name + ".wav"));
    test::WriteToneWav(inputs.back(), 44100, 2, 16, 0.3, 440);
  }
  const std::string good = dir / "good.wav";
  test::WriteToneWav(good, 44100, 2, 16, 0.5, 660);
  inputs.push_back(good);
  const auto message = [&](const std::string& name) {
    return "The output '" + out(name) + "' is not a regular file";
  };

  RecordingMessages messages;
  Records records;
  {
    ScopedMessageService scoped(messages);
    TConvertThread worker(true, records);
    worker.InputPaths = inputs;
    worker.Settings.OutputFormat = format.format;
    EXPECT_TRUE(EndsWithoutAReader(out("fifo"), [&] { RunWorker(worker); }))
        << "the worker blocked on the FIFO";
  }
  std::vector<RecordingMessages::Entry> expected;
  std::map<std::string, bool> finished = {{good, true}};
  for (const std::string& name : refused) {
    expected.push_back({Kind::Box, "Error", message(name)});
    finished[dir / (name + ".wav")] = false;
  }
  EXPECT_EQ(messages.Entries(), expected);
  EXPECT_EQ(records.finished, finished);
  ExpectTone(out("good"), format, 0.5, 660);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(out("fifo"))));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(out("folder"))));
  EXPECT_TRUE(fs::is_empty(out("folder")));
  EXPECT_EQ(fs::read_symlink(out("null")), "/dev/null");

  // The command-line converter, two files at once.
  fs::remove(out("good"));
  test::CliResult r;
  EXPECT_TRUE(EndsWithoutAReader(out("fifo"), [&] {
    r = test::RunCli({"-j", "2", "-f", format.name, inputs[0], good});
  })) << "the converter blocked on the FIFO";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, inputs[0] + ": Error: " + message("fifo") + "\n")) << r.err;
  EXPECT_TRUE(Contains(r.err, "1 of 2 files converted.")) << r.err;
  ExpectTone(out("good"), format, 0.5, 660);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(out("fifo"))));
}

INSTANTIATE_TEST_SUITE_P(Faults, OutputThatIsNotARegularFile, ::testing::ValuesIn(kFormats),
                         FormatName);

// ---------------------------------------------------------------------------------------------
// Two sources whose outputs are one file through what stands at an output's name: a link to a
// file that does not exist yet (or a chain of them), a link to an older output, a hard link. The
// first source's output is written (through the link), the second source is refused with the
// collision message, in either order, in the worker and in the converter's parallel jobs. The
// output then holds the first source alone, never a splice of both.

TEST(Faults, OutputsThatMeetThroughLinks) {
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&)> arrange;  // d1/a.mp3 leads to d2/a.mp3
  };
  const Case cases[] = {
      {"link to what does not exist yet",
       [](const test::TempDir& d) { fs::create_symlink("../d2/a.mp3", d / "d1/a.mp3"); }},
      {"chain of links to what does not exist yet",
       [](const test::TempDir& d) {
         fs::create_directory(d / "d3");
         fs::create_symlink(d / "d2/a.mp3", d / "d3/via.mp3");
         fs::create_symlink("../d3/via.mp3", d / "d1/a.mp3");
       }},
      {"link to an older output",
       [](const test::TempDir& d) {
         std::ofstream(d / "d2/a.mp3") << "old";
         fs::create_symlink("../d2/a.mp3", d / "d1/a.mp3");
       }},
      {"hard link to an older output",
       [](const test::TempDir& d) {
         std::ofstream(d / "d2/a.mp3") << "old";
         fs::create_hard_link(d / "d2/a.mp3", d / "d1/a.mp3");
       }},
  };
  // Tones of different pitch and length, so that the output shows which source it holds.
  const std::map<std::string, std::pair<double, double>> tones = {{"d1", {0.5, 440}},
                                                                  {"d2", {1.2, 880}}};
  for (const Case& c : cases) {
    for (const bool d1First : {true, false}) {
      for (const bool cli : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (d1First ? ", d1 first" : ", d2 first") +
                     (cli ? ", converter" : ", worker"));
        test::TempDir dir;
        std::vector<std::string> inputs;
        for (const auto& [folder, tone] : tones) {
          fs::create_directory(dir / folder);
          inputs.push_back(dir / (folder + "/a.wav"));
          test::WriteToneWav(inputs.back(), 44100, 2, 16, tone.first, tone.second);
        }
        if (!d1First) std::swap(inputs[0], inputs[1]);
        c.arrange(dir);
        const bool hard = !fs::is_symlink(dir / "d1/a.mp3");
        const std::string collision = inputs[1] + " would overwrite the output of " + inputs[0];
        if (cli) {
          const test::CliResult r = test::RunCli({"-j", "2", inputs[0], inputs[1]});
          EXPECT_EQ(r.status, 1) << r.err;
          EXPECT_TRUE(Contains(r.err, inputs[1] + ": Error: " + collision + "\n")) << r.err;
          EXPECT_TRUE(Contains(r.err, "1 of 2 files converted.")) << r.err;
        } else {
          RecordingMessages messages;
          ScopedMessageService scoped(messages);
          Records records;
          TConvertThread worker(true, records);
          worker.InputPaths = inputs;
          RunWorker(worker);
          EXPECT_EQ(messages.Entries(),
                    (std::vector<RecordingMessages::Entry>{{Kind::Box, "Error", collision}}));
          EXPECT_EQ(records.finished,
                    (std::map<std::string, bool>{{inputs[0], true}, {inputs[1], false}}));
        }
        const auto& [seconds, frequency] = tones.at(d1First ? "d1" : "d2");
        ExpectTone(dir / "d2/a.mp3", kFormats[0], seconds, frequency);
        EXPECT_TRUE(hard || fs::is_symlink(dir / "d1/a.mp3"));  // the link stays a link
        EXPECT_TRUE(fs::equivalent(dir / "d1/a.mp3", dir / "d2/a.mp3"));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Sources that change after admission: the worker reports what it finds or converts what is
// there, and never crashes or hangs.

TEST(Faults, SourceChangedBetweenAdmissionAndConversion) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::optional<RecordingMessages::Entry> message;  // with {path} replaced
    bool converted;
    double seconds;  // of sound left, when converted
  };
  const auto truncateTo = [](std::uintmax_t size) {
    return [size](const std::string& path) { fs::resize_file(path, size); };
  };
  const std::vector<Case> cases = {
      {"deleted",
       [](const std::string& p) { fs::remove(p); },
       {{Kind::Box, "Error", "Could not open '{path}'"}},
       false,
       0},
      {"replaced by a folder",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       {{Kind::Box, "Error", "Could not open '{path}'"}},
       false,
       0},
      {"replaced by a FIFO",
       [](const std::string& p) {
         fs::remove(p);
         mkfifo(p.c_str(), 0600);
       },
       {{Kind::Box, "Error", "Could not open '{path}'"}},
       false,
       0},
      {"cut inside the header",
       truncateTo(30),
       {{Kind::Box, "Error", "This is not a valid Wave file"}},
       false,
       0},
      {"cut to the header",
       truncateTo(44),
       {{Kind::Box, "Error",
         "Could not convert '{path}': no sound could be read (the header declares 3.0 seconds, and "
         "no frame of it is there)"}},
       false,
       0},
      {"cut in the data", truncateTo(44 + 44100 * 4), std::nullopt, true, 1.0},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = dir / "in.wav", mp3 = dir / "in.mp3";
    fs::remove_all(wav);
    fs::remove_all(mp3);
    test::WriteToneWav(wav, 44100, 2, 16, 3.0, 1000);
    RecordingMessages messages;
    ScopedMessageService scoped(messages);
    WaveInfo info;
    ASSERT_TRUE(ReadWaveInfo(wav, info));
    c.change(wav);

    Records records;
    TConvertThread worker(true, records);
    worker.InputPaths = {wav};
    RunWorker(worker);
    std::vector<RecordingMessages::Entry> expected;
    if (c.message) {
      auto entry = *c.message;
      entry.text = std::regex_replace(entry.text, std::regex("\\{path\\}"), wav);
      expected.push_back(entry);
    }
    EXPECT_EQ(messages.Entries(), expected);
    EXPECT_EQ(records.finished[wav], c.converted);
    if (c.converted) {
      EXPECT_EQ(records.ended, std::vector<std::string>{wav});
      if (c.seconds == 0) continue;  // a few frames of silence: nothing to measure
      const auto audio = test::DecodeFile(mp3);
      ASSERT_TRUE(audio.ok) << audio.error;
      // The MP3 frames around the sound: priming, padding, and no silence completion.
      EXPECT_NEAR(audio.decodedSeconds(), c.seconds, 0.1);
    }
  }
}

TEST(Faults, SourceCutWhileItIsConverted) {
  test::TempDir dir;
  const std::string wav = dir / "in.wav";
  test::WriteToneWav(wav, 44100, 2, 16, 10.0, 1000);
  RecordingMessages messages;
  ScopedMessageService scoped(messages);
  Records records;
  bool cut = false;
  records.onProgress = [&] {
    if (!cut) fs::resize_file(wav, 44 + 2 * 44100 * 4);  // two seconds stay
    cut = true;
  };
  TConvertThread worker(true, records);
  worker.InputPaths = {wav};
  RunWorker(worker);
  EXPECT_TRUE(messages.Entries().empty());
  EXPECT_TRUE(records.finished[wav]);
  EXPECT_EQ(records.ended, std::vector<std::string>{wav});
  const auto audio = test::DecodeFile(dir / "in.mp3");
  ASSERT_TRUE(audio.ok) << audio.error;
  // What had been read ahead before the cut may add a little; never more than was there.
  EXPECT_GE(audio.decodedSeconds(), 1.9);
  EXPECT_LE(audio.decodedSeconds(), 2.5);
}

// ---------------------------------------------------------------------------------------------
// The settings file cannot be replaced: the save reports the file and leaves it as it was.

// Makes a folder immutable (no entry may be added, removed or renamed, even by root) for the scope.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY)) {
    int flags = 0;
    ok_ = fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_IMMUTABLE_FL, ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~ImmutableFolder() {
    int flags = 0;
    if (ok_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST(Faults, SettingsFileThatCannotBeReplacedIsLeftAsItWas) {
  test::TempDir dir;
  fs::create_directory(dir / "conf");
  const std::string path = dir / "conf/Sonnetrix.ini";
  const std::string original =
      "[General]\r\nOutputFormat=2\r\nAd=0\r\n; mine\r\n[MP3]\r\nBitrate=6\r\n";
  { std::ofstream(path, std::ios::binary) << original; }
  ConversionSettings settings;
  settings.OutputFormat = AudioFormat::OGG;

  const auto expectRefused = [&] {
    try {
      SaveSettings(settings, path);
      ADD_FAILURE() << "no error";
    } catch (const SettingsWriteError& error) {
      EXPECT_EQ(std::string(error.what()), "Unable to write to " + path);
    }
    EXPECT_EQ(ReadFileBytes(path), original);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "conf"), fs::directory_iterator()), 1);
  };
  {
    ImmutableFolder readOnly(dir / "conf");
    if (readOnly.ok()) {
      expectRefused();
    } else {
      // tmpfs and some others have no immutable flag: the full disk below still applies.
      std::cerr << "note: this file system cannot make a folder read-only for root\n";
    }
  }
  {
    // A full disk, as a file-size limit smaller than the new file.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    limit.rlim_cur = original.size() - 1;  // not even the first key's new file fits
    setrlimit(RLIMIT_FSIZE, &limit);
    expectRefused();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
  }
  SaveSettings(settings, path);  // and once the folder is writable again, the save goes through
  EXPECT_NE(ReadFileBytes(path), original);
}

// ---------------------------------------------------------------------------------------------
// Ctrl-C during a parallel run: every output is either complete or named as left incomplete, and
// the count of converted files matches the complete ones.

class InterruptedParallelRun : public ::testing::TestWithParam<Format> {};

TEST_P(InterruptedParallelRun, NoHalfWrittenFileCountsAsConverted) {
  const Format& format = GetParam();
  SKIP_WITHOUT_ENCODER(format.name);
  test::TempDir dir;
  const std::string ext = std::string(".") + format.name;
  // One short file that finishes before the interrupt, three long ones that do not. The long ones
  // are a minute of tone and then silence, stored sparsely, to 20 minutes: a fast encoder gets
  // through a minute in a few tens of milliseconds, less than this process may wait for the
  // processor on a loaded machine.
  const std::vector<std::pair<std::string, double>> files = {
      {"short", 0.3}, {"long1", 1200.0}, {"long2", 1200.0}, {"long3", 1200.0}};
  std::vector<std::string> args = {"-j", "2", "-f", format.name};
  std::map<std::string, std::uintmax_t> before;
  for (const auto& [name, seconds] : files) {
    const std::string source = dir / (name + ".wav");
    if (seconds < 60) {
      test::WriteToneWav(source, 44100, 2, 16, seconds, 1000);
    } else {
      test::WriteSparseWav(source, 2, 44100, static_cast<std::uint32_t>(seconds * 44100 * 4));
      const auto tone = test::LittleEndianBytes(test::Tone16(1000, 44100, 2, 60 * 44100));
      std::fstream data(source, std::ios::in | std::ios::out | std::ios::binary);
      data.seekp(44);  // past the canonical header
      data.write(reinterpret_cast<const char*>(tone.data()), std::streamsize(tone.size()));
      ASSERT_TRUE(data.flush());
    }
    before[name] = fs::file_size(source);
    args.push_back(source);
  }
  test::CliChild child(args);
  // An output is written under a temporary name and takes its own name when complete: the short
  // file is done and a long one has begun.
  const auto begun = [&] {
    return fs::exists(dir / ("short" + ext)) && test::TemporaryFilesOfAtLeast(dir.path(), 4096) > 0;
  };
  for (int i = 0; i < 800 && !begun(); ++i) usleep(10000);
  ASSERT_TRUE(begun());
  kill(child.pid(), SIGINT);
  const test::CliResult r = child.Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "Cancelled.\n")) << r.err;

  std::size_t complete = 0;
  for (const auto& [name, seconds] : files) {
    SCOPED_TRACE(name);
    const std::string output = dir / (name + ext);
    EXPECT_EQ(fs::file_size(dir / (name + ".wav")), before[name]);
    if (Contains(r.err, "Left incomplete: " + output + "\n") || !fs::exists(output)) continue;
    // Not named as incomplete: it must be whole.
    const auto audio = test::DecodeFile(output);
    ASSERT_TRUE(audio.ok) << audio.error;
    EXPECT_NEAR(audio.decodedSeconds(), seconds, 0.15);
    ++complete;
  }
  EXPECT_EQ(test::TemporaryFilesIn(dir.path()), std::vector<std::string>{});
  EXPECT_GE(complete, 1u);  // the short file
  EXPECT_LT(complete, files.size());
  EXPECT_TRUE(Contains(r.err, std::to_string(complete) + " of 4 files converted.")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Faults, InterruptedParallelRun, ::testing::ValuesIn(kFormats), FormatName);

}  // namespace
}  // namespace sonnetrix
