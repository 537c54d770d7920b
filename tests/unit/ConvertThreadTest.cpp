#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "TestSupport.h"
#include "conversion/ConvertThread.h"
#include "platform/Messages.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

using test::FakeLame;
using test::RiffBuilder;
using Kind = RecordingMessages::Kind;

RecordingMessages::Entry Error(const std::string& text) {
  return {Kind::Box, "Error", text};
}

// Records the worker's notifications; `onProgress` runs on the worker thread.
class Recorder : public ConvertObserver {
 public:
  std::function<void(int current, int total)> onProgress;

  void FileStarted(const std::string& path) override { Add("started " + path); }
  void ProgressChanged(int current, int total) override {
    {
      std::lock_guard lock(mutex_);
      progress_.emplace_back(current, total);
    }
    if (onProgress) onProgress(current, total);
  }
  void FileFinished(const std::string& path, bool converted) override {
    Add((converted ? "converted " : "failed ") + path);
  }
  void RunFinished() override { Add("run finished"); }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::pair<int, int>> progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::pair<int, int>> progress_;
};

std::vector<std::uint8_t> Bytes16(const std::vector<std::int16_t>& samples) {
  return test::LittleEndianBytes(samples);
}

std::uint64_t Hash(std::uint64_t hash, const std::vector<std::int16_t>& samples) {
  return fake_lame_hash(hash, samples.data(), samples.size() * 2);
}

class Worker : public ::testing::Test {
 protected:
  // Runs the worker over `paths` against the recorder fake and waits for the end.
  void Run(const std::vector<std::string>& paths, const ConversionSettings& settings = {},
           const std::string& libraryDir = test::FakeDir("recorder")) {
    TConvertThread worker(true, observer);
    worker.InputPaths = paths;
    worker.Settings = settings;
    worker.LibraryDir = libraryDir;
    worker.Resume();
    worker.WaitFor();
  }

  RecordingMessages messages;
  ScopedMessageService scoped{messages};
  test::TempDir dir;
  FakeLame fake{"recorder"};
  Recorder observer;
};

TEST_F(Worker, HeaderTable) {
  const auto tone = test::Tone16(440, 8000, 2, 3000);
  const auto toneBytes = Bytes16(tone);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> message;  // the worker's one message, or converted
    std::uint64_t samples = 0;           // sample values handed to the encoder before silence
  };
  const std::vector<Case> cases = {
      {"canonical", RiffBuilder().Preamble().Fmt(1, 2, 8000, 16).Data(toneBytes).Bytes(),
       std::nullopt, tone.size()},
      {"format chunk of 18",
       RiffBuilder().Preamble().Fmt(1, 2, 8000, 16, 18).Data(toneBytes).Bytes(), std::nullopt,
       tone.size()},
      {"odd format chunk is padded",
       RiffBuilder().Preamble().Fmt(1, 2, 8000, 16, 17).U8(0).Data(toneBytes).Bytes(), std::nullopt,
       tone.size()},
      {"LIST and odd JUNK before data",
       RiffBuilder()
           .Preamble()
           .Fmt(1, 2, 8000, 16)
           .Chunk("LIST", std::vector<std::uint8_t>(26, 'L'))
           .Chunk("JUNK", std::vector<std::uint8_t>(3, 'J'))
           .Data(toneBytes)
           .Bytes(),
       std::nullopt, tone.size()},
      {"chunk after data is not sound",
       RiffBuilder()
           .Preamble()
           .Fmt(1, 2, 8000, 16)
           .Data(toneBytes)
           .Chunk("LIST", std::vector<std::uint8_t>(5000, 'L'))
           .Bytes(),
       std::nullopt, tone.size()},
      {"extensible PCM",
       RiffBuilder().Preamble().FmtExtensible(2, 8000, 16, 1).Data(toneBytes).Bytes(), std::nullopt,
       tone.size()},
      {"data ends early",
       RiffBuilder().Preamble().Fmt(1, 2, 8000, 16).Data(toneBytes, 50000).Bytes(), std::nullopt,
       tone.size()},
      {"24-bit goes through as 16-bit",
       RiffBuilder().Preamble().Fmt(1, 2, 8000, 24).Data(toneBytes).Bytes(), std::nullopt,
       tone.size()},
      {"float tag", RiffBuilder().Preamble().Fmt(3, 2, 8000, 32).Data(toneBytes).Bytes(),
       "Can not handle compressed Wave file"},
      {"extensible float",
       RiffBuilder().Preamble().FmtExtensible(2, 8000, 32, 3).Data(toneBytes).Bytes(),
       "Can not handle compressed Wave file"},
      {"JUNK before fmt",
       RiffBuilder().Preamble().Chunk("JUNK", {1, 2}).Fmt(1, 2, 8000, 16).Data(toneBytes).Bytes(),
       "This is not a valid Wave file"},
      {"no data chunk", RiffBuilder().Preamble().Fmt(1, 2, 8000, 16).Bytes(),
       "This is not a valid Wave file"},
      {"text file", RiffBuilder().Raw("just some text\n").Bytes(), "This is not a valid Wave file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages.Clear();
    const std::string path = dir / "in.wav";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    }
    const std::uint64_t before = fake.log().totalSamples;
    const std::uint32_t initsBefore = fake.log().initCalls;
    Run({path});
    if (c.message) {
      EXPECT_EQ(messages.Entries(), std::vector{Error(*c.message)});
      EXPECT_EQ(fake.log().initCalls, initsBefore);
    } else {
      EXPECT_TRUE(messages.Entries().empty());
      // Data below 51200 bytes is followed by two chunks of silence of 2304 values each.
      EXPECT_EQ(fake.log().totalSamples - before, c.samples + 2 * 2304);
    }
  }
}

TEST_F(Worker, EightBitSamplesAreWidened) {
  const std::pair<std::uint8_t, std::int16_t> table[] = {
      {0, -32767}, {128, 0}, {127, -255}, {129, 255}, {255, 32511}};
  for (auto [in, out] : table) EXPECT_EQ(TConvertThread::Convert8Bit(in), out) << int(in);

  // A short 8-bit file whose data claims more than it holds: the rest becomes silence (MP3).
  std::vector<std::uint8_t> data = {0, 128, 127, 129, 255};
  RiffBuilder().Preamble().Fmt(1, 1, 8000, 8).Data(data, 3000).Save(dir / "short.wav");
  Run({dir / "short.wav"});
  std::vector<std::int16_t> expected = {-32767, 0, -255, 255, 32511};
  expected.resize(3000, 0);
  std::uint64_t hash = Hash(FAKE_LAME_HASH_START, expected);
  EXPECT_EQ(fake.log().totalSamples, 3000u + 2 * 1152);
  std::vector<std::int16_t> silence(2 * 1152, 0);
  EXPECT_EQ(fake.log().inputHash, Hash(hash, silence));
  EXPECT_TRUE(messages.Entries().empty());
}

TEST_F(Worker, MoreThanTwoChannelsAreMixedToMono) {
  // Six channels holding 0, 1000, ..., 5000: the mono mix is their average, 2500.
  std::vector<std::int16_t> frames;
  for (int f = 0; f < 30000; ++f) {
    for (int c = 0; c < 6; ++c) frames.push_back(static_cast<std::int16_t>(c * 1000));
  }
  RiffBuilder().Preamble().Fmt(1, 6, 48000, 16).Data(Bytes16(frames)).Save(dir / "six.wav");
  Run({dir / "six.wav"});
  EXPECT_EQ(fake.config().format.mp3.byMode, BE_MP3_MODE_MONO);
  EXPECT_EQ(fake.log().totalSamples, 30000u);
  EXPECT_EQ(fake.log().inputHash,
            Hash(FAKE_LAME_HASH_START, std::vector<std::int16_t>(30000, 2500)));
}

TEST_F(Worker, ShortMp3DataGetsTwoSilentChunks) {
  for (std::uint32_t size : {51199u, 51200u}) {
    SCOPED_TRACE(size);
    const std::uint32_t callsBefore = fake.log().encodeCalls;
    RiffBuilder()
        .Preamble()
        .Fmt(1, 2, 44100, 16)
        .Data(std::vector<std::uint8_t>(size, 1))
        .Save(dir / "s.wav");
    Run({dir / "s.wav"});
    // 11 full chunks of 4608 bytes, then the rest; then the silence when below 51200.
    const std::uint32_t calls = fake.log().encodeCalls - callsBefore;
    EXPECT_EQ(calls, size < 51200 ? 14u : 12u);
    EXPECT_EQ(fake.log().chunkSamples[callsBefore + 11], (size - 11 * 4608) / 2);
  }
}

TEST_F(Worker, BitrateModeAndLowRateCap) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    int position;
    std::uint16_t kbps;
    std::uint8_t mode;
  };
  const Case cases[] = {
      {44100, 2, 6, 320, BE_MP3_MODE_STEREO}, {44100, 2, 0, 32, BE_MP3_MODE_STEREO},
      {44100, 1, 2, 96, BE_MP3_MODE_MONO},    {44100, 2, -1, 128, BE_MP3_MODE_STEREO},
      {11025, 1, 3, 64, BE_MP3_MODE_MONO},    {11025, 2, 6, 64, BE_MP3_MODE_STEREO},
      {11025, 2, 0, 32, BE_MP3_MODE_STEREO},  {12000, 1, 4, 192, BE_MP3_MODE_MONO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, position " << c.position);
    RiffBuilder()
        .Preamble()
        .Fmt(1, c.channels, c.rate, 16)
        .Data(std::vector<std::uint8_t>(400))
        .Save(dir / "b.wav");
    ConversionSettings settings;
    settings.MP3Bitrate = c.position;
    settings.MP3CRC = true;
    settings.MP3Private = true;
    Run({dir / "b.wav"}, settings);
    // The record is packed: copy each field out before comparing (no references into it).
    const BE_CONFIG config = fake.config();
    EXPECT_EQ(std::uint32_t{config.format.mp3.dwSampleRate}, c.rate);
    EXPECT_EQ(std::uint16_t{config.format.mp3.wBitrate}, c.kbps);
    EXPECT_EQ(config.format.mp3.byMode, c.mode);
    EXPECT_EQ(std::int32_t{config.format.mp3.bCRC}, 1);
    EXPECT_EQ(std::int32_t{config.format.mp3.bPrivate}, 1);
    EXPECT_EQ(std::int32_t{config.format.mp3.bCopyright}, 0);
  }
}

TEST(WorkerProgress, TotalPercent) {
  struct Case {
    int current;
    std::size_t index, count;
    int total;
  };
  const Case cases[] = {{50, 2, 4, 62},  {100, 0, 3, 33}, {100, 1, 3, 66}, {100, 0, 1, 100},
                        {130, 0, 2, 50}, {0, 1, 2, 50},   {100, 5, 6, 99}};
  for (const Case& c : cases) {
    EXPECT_EQ(TConvertThread::TotalPercent(c.current, c.index, c.count), c.total)
        << c.current << " " << c.index << "/" << c.count;
  }
}

TEST(WorkerOutputPath, SourceFolderOrCustomFolder) {
  ConversionSettings beside;
  ConversionSettings custom;
  custom.CustomDir = true;
  custom.OutputDir = "/out";
  ConversionSettings customSlash = custom;
  customSlash.OutputDir = "/out/";
  ConversionSettings customEmpty = custom;
  customEmpty.OutputDir = "";
  ConversionSettings ogg;
  ogg.OutputFormat = AudioFormat::OGG;
  ConversionSettings wma;
  wma.OutputFormat = AudioFormat::WMA;
  const std::tuple<std::string, ConversionSettings, std::string> cases[] = {
      {"/music/take.one.wav", beside, "/music/take.one.mp3"},
      {"/music/take", beside, "/music/take.mp3"},
      {"/a.b/c", beside, "/a.b/c.mp3"},
      {"/a/b.WAV", custom, "/out/b.mp3"},
      {"/a/b.WAV", customSlash, "/out/b.mp3"},
      {"/a/b.WAV", customEmpty, "/b.mp3"},
      {"/a/My Song 'é'.wav", ogg, "/a/My Song 'é'.ogg"},
      {"/a/-x.wav", wma, "/a/-x.wma"},
  };
  for (const auto& [input, settings, output] : cases) {
    EXPECT_EQ(TConvertThread::OutputPathFor(input, settings), output) << input;
  }
}

TEST_F(Worker, RunGoesOnPastAFileThatCannotBeOpened) {
  test::WriteToneWav(dir / "one.wav", 8000, 1, 16, 0.5);
  test::WriteToneWav(dir / "three.wav", 8000, 1, 16, 0.5);
  const std::string missing = dir / "two.wav";
  Run({dir / "one.wav", missing, dir / "three.wav"});
  EXPECT_EQ(messages.Entries(), std::vector{Error("Could not open '" + missing + "'")});
  const auto events = observer.events();
  const std::vector<std::string> expected = {"started " + (dir / "one.wav"),
                                             "converted " + (dir / "one.wav"),
                                             "started " + missing,
                                             "failed " + missing,
                                             "started " + (dir / "three.wav"),
                                             "converted " + (dir / "three.wav"),
                                             "run finished"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(fake.log().initCalls, 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "one.mp3"));
  EXPECT_TRUE(std::filesystem::exists(dir / "three.mp3"));

  // A folder cannot be opened as a file either.
  messages.Clear();
  std::filesystem::create_directory(dir / "folder.wav");
  Run({dir / "folder.wav"});
  EXPECT_EQ(messages.Entries(),
            std::vector{Error("Could not open '" + (dir / "folder.wav") + "'")});
  // Progress: after the first file the total reads 33, after the last 100 (or 99 by truncation).
  const auto progress = observer.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, 100);
  EXPECT_GE(progress.back().second, 99);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].second, progress[i - 1].second);
  }
}

TEST_F(Worker, StopFinishesTheChunkInHandAndStartsNoOtherFile) {
  for (const char* name : {"a.wav", "b.wav", "c.wav"})
    test::WriteToneWav(dir / name, 44100, 2, 16, 3);
  TConvertThread worker(true, observer);
  observer.onProgress = [&worker](int, int) { worker.Terminate(); };
  worker.InputPaths = {dir / "a.wav", dir / "b.wav", dir / "c.wav"};
  worker.LibraryDir = fake.dir();
  worker.Resume();
  worker.WaitFor();
  EXPECT_EQ(observer.events(),
            (std::vector<std::string>{"started " + (dir / "a.wav"), "failed " + (dir / "a.wav"),
                                      "run finished"}));
  EXPECT_EQ(fake.calls(), "init,encode,deinit,close");
  EXPECT_EQ(observer.progress().size(), 1u);
}

TEST_F(Worker, StopBeforeTheFirstFile) {
  test::WriteToneWav(dir / "a.wav", 8000, 1, 16, 1);
  TConvertThread worker(true, observer);
  worker.InputPaths = {dir / "a.wav"};
  worker.LibraryDir = fake.dir();
  worker.Terminate();
  worker.Resume();
  worker.WaitFor();
  EXPECT_EQ(observer.events(), std::vector<std::string>{"run finished"});
}

TEST_F(Worker, NeverOverwritesItsSource) {
  // A WAV file named like its output, and one whose output name is a link to it.
  test::WriteToneWav(dir / "song.mp3", 8000, 1, 16, 1);
  test::WriteToneWav(dir / "real.wav", 8000, 1, 16, 1);
  std::filesystem::create_symlink(dir / "real.wav", dir / "alias.mp3");
  std::filesystem::create_symlink(dir / "real.wav", dir / "alias.wav");
  const auto size = std::filesystem::file_size(dir / "song.mp3");
  Run({dir / "song.mp3", dir / "alias.wav"});
  const auto same = Error("The output file is the same as the source file");
  EXPECT_EQ(messages.Entries(), (std::vector{same, same}));
  EXPECT_EQ(std::filesystem::file_size(dir / "song.mp3"), size);
  EXPECT_EQ(std::filesystem::file_size(dir / "real.wav"), size);
  EXPECT_EQ(fake.log().initCalls, 0u);
}

TEST_F(Worker, DataSizesAreUnsigned) {
  // 2 GiB + 1000 bytes of (sparse) silence: a signed reading would see a negative size.
  const std::uint32_t dataSize = 0x80000000u + 1000;
  const std::string path = dir / "huge.wav";
  RiffBuilder().Preamble().Fmt(1, 2, 44100, 16).Data({}, dataSize).Save(path);
  std::filesystem::resize_file(path, 44 + std::uint64_t{dataSize});
  Run({path});
  EXPECT_TRUE(messages.Entries().empty());
  EXPECT_EQ(fake.log().totalSamples, dataSize / 2);
  const auto progress = observer.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().first, 0);
  EXPECT_EQ(progress.back(), std::make_pair(100, 100));
}

TEST_F(Worker, MissingEncoderLibrariesAreReportedPerFile) {
  test::WriteToneWav(dir / "a.wav", 8000, 1, 16, 1);
  test::TempDir empty;
  ConversionSettings settings;
  const std::pair<AudioFormat, RecordingMessages::Entry> cases[] = {
      {AudioFormat::MP3, {Kind::Box, "Lame Encoder", "Could not load lame_enc.so file"}},
      {AudioFormat::WMA, {Kind::Box, "WMA Audio SDK", "Could not load wmaudsdk.so file"}},
      {AudioFormat::OGG, {Kind::Box, "vorbis", "Could not load vorbis.so file"}},
  };
  for (const auto& [format, message] : cases) {
    messages.Clear();
    settings.OutputFormat = format;
    Run({dir / "a.wav", dir / "a.wav"}, settings, empty.path().string());
    EXPECT_EQ(messages.Entries(), (std::vector{message, message}));
  }
}

}  // namespace
}  // namespace sonnetrix
