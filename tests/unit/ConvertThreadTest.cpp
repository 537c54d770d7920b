/*
 * Feeds generated WAV files to TConvertThread and compares what comes out through three records:
 * the notifications kept by an observer, the messages caught by RecordingMessages, and the calls,
 * sample counts and hash logged by a fake encoder library. The Worker fixture ties these together;
 * a test sets paths, settings and library folder, starts the worker, waits for it and then reads
 * the records. The fake's log adds up over the runs of a test, so tests with several runs compare
 * differences. The last tests use real links, locks and child processes to check output placement
 * and the sweep of temporary files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "AllocationProbe.h"
#include "conversion/ConvertThread.h"
#include "conversion/OutputPlacement.h"
#include "platform/Messages.h"
#include "support/FakeLibraries.h"
#include "support/NullObserver.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

using test::FakeLame;
using test::RiffBuilder;
using Kind = RecordingMessages::Kind;

// Entries are compared whole, so a test that uses this also fixes the kind of message and its
// title, not just the text.
RecordingMessages::Entry Error(const std::string& text) {
  return {Kind::Box, "Error", text};
}

// Records the worker's notifications; `onProgress` runs on the worker thread.
class Recorder : public ConvertObserver {
 public:
  // May stay empty, in which case progress is only recorded. A test sets it before the worker
  // starts, since nothing guards it against a change during the run.
  std::function<void(int current, int total)> onProgress;

  void FileStarted(const std::string& path) override { Add("started " + path); }
  void ProgressChanged(int current, int total) override {
    {
      std::lock_guard lock(mutex_);
      progress_.emplace_back(current, total);
    }
    // Called after the lock is released: the mutex is not recursive, so a callback that read
    // `events()` or `progress()` under it would deadlock.
    if (onProgress) onProgress(current, total);
  }
  void FileFinished(const std::string& path, bool converted) override {
    Add((converted ? "converted " : "failed ") + path);
  }
  void DataEndedEarly(const std::string& path, double seconds, double declared) override {
    // std::to_string prints six decimals, so 5 samples at 8000 Hz read 0.000625. Expected texts
    // must be formatted the same way.
    Add("ended early " + path + " " + std::to_string(seconds) + " of " + std::to_string(declared));
  }
  void OutputIncomplete(const std::string&, const std::string& output) override {
    Add("incomplete " + output);
  }
  void RunFinished() override { Add("run finished"); }

  // Returns a copy made under the lock, so the caller can walk it even while the worker still adds
  // events.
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
  // Kept apart from the events, so exact event lists in the tests don't depend on how often
  // progress is reported.
  std::vector<std::pair<int, int>> progress_;
};

std::vector<std::uint8_t> Bytes16(const std::vector<std::int16_t>& samples) {
  return test::LittleEndianBytes(samples);
}

// Takes the hash so far and continues it, which lets a test hash the expected sound and then the
// silence as one stream. The size passed on is in bytes, two per sample.
std::uint64_t Hash(std::uint64_t hash, const std::vector<std::int16_t>& samples) {
  return fake_hash(hash, samples.data(), samples.size() * 2);
}

class Worker : public ::testing::Test {
 protected:
  // Runs the worker over `paths` against the recorder fake and waits for the end.
  void Run(const std::vector<std::string>& paths, const ConversionSettings& settings = {},
           const std::string& libraryDir = test::FakeDir("recorder")) {
    // The three fields are filled in before Resume, and WaitFor returns before the caller looks at
    // the recorder or the fake, so no result is read while the run is still changing it.
    TConvertThread worker(true, observer);
    worker.InputPaths = paths;
    worker.Settings = settings;
    worker.LibraryDir = libraryDir;
    worker.Resume();
    worker.WaitFor();
  }

  RecordingMessages messages;
  // Built from `messages`, so it must be declared after it: members are destroyed in reverse
  // order, and the service then goes while the recorder still exists.
  ScopedMessageService scoped{messages};
  test::TempDir dir;
  FakeLame fake{"recorder"};
  // One recorder serves every `Run` of a test, so its events and progress pile up. Tests that need
  // an exact list for each case make a Recorder of their own.
  Recorder observer;
};

TEST_F(Worker, HeaderTable) {
  // The tone stays well below 51200 bytes, and so does the 50000 bytes declared in the row whose
  // data ends early. Every converted row therefore gets the same silence after its sound.
  const auto tone = test::Tone16(440, 8000, 2, 3000);
  const auto toneBytes = Bytes16(tone);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> message;  // the worker's one message, or converted
    // Counts values over both channels, not frames. Rows that expect a message leave it at 0, and
    // it isn't looked at there.
    std::uint64_t samples = 0;           // sample values handed to the encoder before silence
  };
  // RIFF pads a chunk of odd size to an even length, but some rows leave the pad byte out, and the
  // reader must find the next chunk either way. The count of samples shows it: one byte taken for
  // sound or skipped too much would change the total or lose the data chunk.
  const std::vector<Case> cases = {
      {"canonical", RiffBuilder().Preamble().Fmt(1, 2, 8000, 16).Data(toneBytes).Bytes(),
       std::nullopt, tone.size()},
      {"format chunk of 18",
       RiffBuilder().Preamble().Fmt(1, 2, 8000, 16, 18).Data(toneBytes).Bytes(), std::nullopt,
       tone.size()},
      {"odd format chunk is padded",
       RiffBuilder().Preamble().Fmt(1, 2, 8000, 16, 17).U8(0).Data(toneBytes).Bytes(), std::nullopt,
       tone.size()},
      {"odd format chunk without its pad byte",
       RiffBuilder().Preamble().Fmt(1, 2, 8000, 16, 19).Data(toneBytes).Bytes(), std::nullopt,
       tone.size()},
      {"odd LIST chunk without its pad byte",
       RiffBuilder()
           .Preamble()
           .Fmt(1, 2, 8000, 16)
           .Chunk("LIST", std::vector<std::uint8_t>(7, 'L'), false)
           .Data(toneBytes)
           .Bytes(),
       std::nullopt, tone.size()},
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
    // The message recorder outlives the row, so a message left from the row before would fail this
    // one.
    messages.Clear();
    const std::string path = dir / "in.wav";
    {
      // The inner block closes the stream, so all bytes are in the file before the worker opens
      // it.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    }
    const std::uint64_t before = fake.log().totalSamples;
    const std::uint32_t initsBefore = fake.log().initCalls;
    Run({path});
    if (c.message) {
      EXPECT_EQ(messages.Entries(), std::vector{Error(*c.message)});
      // A bad header must be noticed before the encoder is started, so the count of init calls may
      // not move.
      EXPECT_EQ(fake.log().initCalls, initsBefore);
    } else {
      EXPECT_TRUE(messages.Entries().empty());
      // Data below 51200 bytes is followed by two chunks of silence of 2304 values each.
      EXPECT_EQ(fake.log().totalSamples - before, c.samples + 2 * 2304);
    }
  }
}

TEST_F(Worker, EightBitSamplesAreWidened) {
  // The values fit (in - 128) * 256 moved one step towards zero: 255 gives 127 * 256 - 1 = 32511,
  // 0 gives -128 * 256 + 1 = -32767, and 128 stays 0.
  const std::pair<std::uint8_t, std::int16_t> table[] = {
      {0, -32767}, {128, 0}, {127, -255}, {129, 255}, {255, 32511}};
  for (auto [in, out] : table) EXPECT_EQ(TConvertThread::Convert8Bit(in), out) << int(in);

  // A short 8-bit file whose data claims more than it holds: the file ends with the data that
  // exists (then the two silent chunks of short MP3 data), and counts as converted.
  std::vector<std::uint8_t> data = {0, 128, 127, 129, 255};
  // The header promises 8000 bytes, one second of 8-bit mono at 8000 Hz, but only 5 follow. The
  // event below must report 0.000625 of 1.000000 seconds.
  RiffBuilder().Preamble().Fmt(1, 1, 8000, 8).Data(data, 8000).Save(dir / "short.wav");
  Run({dir / "short.wav"});
  std::vector<std::int16_t> expected = {-32767, 0, -255, 255, 32511};
  std::uint64_t hash = Hash(FAKE_HASH_START, expected);
  EXPECT_EQ(fake.log().totalSamples, 5u + 2 * 1152);
  std::vector<std::int16_t> silence(2 * 1152, 0);
  // The count alone would not show the order; the chained hash matches only if the five samples
  // come first and the zeros after them.
  EXPECT_EQ(fake.log().inputHash, Hash(hash, silence));
  EXPECT_TRUE(messages.Entries().empty());
  EXPECT_EQ(observer.events(),
            (std::vector<std::string>{"started " + (dir / "short.wav"),
                                      "ended early " + (dir / "short.wav") + " " +
                                          std::to_string(5 / 8000.0) + " of " + std::to_string(1.0),
                                      "converted " + (dir / "short.wav"), "run finished"}));
}

TEST_F(Worker, MoreThanTwoChannelsAreMixedToMono) {
  // Six channels holding 0, 1000, ..., 5000: the mono mix is their average, 2500.
  std::vector<std::int16_t> frames;
  // 30000 frames of 12 bytes are 360000 bytes, far above 51200, so no silence is added and the
  // encoder must get exactly one value per frame.
  for (int f = 0; f < 30000; ++f) {
    for (int c = 0; c < 6; ++c) frames.push_back(static_cast<std::int16_t>(c * 1000));
  }
  RiffBuilder().Preamble().Fmt(1, 6, 48000, 16).Data(Bytes16(frames)).Save(dir / "six.wav");
  Run({dir / "six.wav"});
  EXPECT_EQ(fake.config().format.mp3.byMode, BE_MP3_MODE_MONO);
  EXPECT_EQ(fake.log().totalSamples, 30000u);
  EXPECT_EQ(fake.log().inputHash, Hash(FAKE_HASH_START, std::vector<std::int16_t>(30000, 2500)));
}

TEST_F(Worker, ShortMp3DataGetsTwoSilentChunks) {
  // The two sizes lie on either side of the limit: 51199 still gets silence, 51200 no longer does.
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
    // Twelve calls carry the data in both cases, and the two silent chunks make 14 for the shorter
    // file.
    EXPECT_EQ(calls, size < 51200 ? 14u : 12u);
    // Index 11 is this run's twelfth call, the rest after 11 * 4608 = 50688 bytes. That is 512
    // bytes or 256 values for 51200, and 511 bytes or 255 values for 51199, whose last single byte
    // is half a sample and is dropped.
    EXPECT_EQ(fake.log().chunkSamples[callsBefore + 11], (size - 11 * 4608) / 2);
  }
}

// The record carries the rate the file gets: 64 kbit/s at most up to 12 kHz, 160 at the MPEG-2
// rates, the asked rate at a rate the library resamples (37800 Hz).
TEST_F(Worker, BitrateModeAndLowRateCap) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    // An index into the list 32 64 96 128 192 256 320, so 6 asks for 320 and 0 for 32. The row
    // with -1 expects 128. Where a cap applies, the lower value wins: position 4 asks for 192 and
    // gets 64 at 12000 Hz, while position 0 keeps its 32 at 11025 Hz.
    int position;
    std::uint16_t kbps;
    std::uint8_t mode;
  };
  const Case cases[] = {
      {44100, 2, 6, 320, BE_MP3_MODE_STEREO}, {44100, 2, 0, 32, BE_MP3_MODE_STEREO},
      {44100, 1, 2, 96, BE_MP3_MODE_MONO},    {44100, 2, -1, 128, BE_MP3_MODE_STEREO},
      {11025, 1, 3, 64, BE_MP3_MODE_MONO},    {11025, 2, 6, 64, BE_MP3_MODE_STEREO},
      {11025, 2, 0, 32, BE_MP3_MODE_STEREO},  {12000, 1, 4, 64, BE_MP3_MODE_MONO},
      {22050, 2, 6, 160, BE_MP3_MODE_STEREO}, {22050, 1, 4, 160, BE_MP3_MODE_MONO},
      {37800, 2, 6, 320, BE_MP3_MODE_STEREO},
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
    // EXPECT_EQ takes its arguments by reference, and a reference must not point at a misaligned
    // field. The braces make a properly aligned temporary.
    EXPECT_EQ(std::uint32_t{config.format.mp3.dwSampleRate}, c.rate);
    EXPECT_EQ(std::uint16_t{config.format.mp3.wBitrate}, c.kbps);
    EXPECT_EQ(config.format.mp3.byMode, c.mode);
    EXPECT_EQ(std::int32_t{config.format.mp3.bCRC}, 1);
    EXPECT_EQ(std::int32_t{config.format.mp3.bPrivate}, 1);
    EXPECT_EQ(std::int32_t{config.format.mp3.bCopyright}, 0);
  }
}

// The rows fit two truncated shares added together: files done, index * 100 / count, plus the
// current file's part, current / count. For the last of six files that is 83 + 16 = 99, not 100. A
// current value of 130 counts as 100, so the first of two files can't pass 50.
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
  // Only the last extension is replaced, so `take.one.wav` keeps `take.one`. A dot in a folder
  // name is not an extension: `/a.b/c` gets `.mp3` appended. A slash at the end of the custom
  // folder is not doubled.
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
  // OutputPathFor works on the text of the path here; none of these folders has to exist.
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
  // The encoder is started once per file that could be opened: two of three here, none for the
  // missing one.
  EXPECT_EQ(fake.log().initCalls, 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "one.mp3"));
  EXPECT_TRUE(std::filesystem::exists(dir / "three.mp3"));

  // A folder cannot be opened as a file either.
  messages.Clear();
  // On Linux a folder can be opened for reading and only the read fails, so a successful open
  // alone does not prove that there is a file.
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
    // Must hold across file boundaries too: the file's own percentage starts again, but the total
    // may not fall.
    EXPECT_GE(progress[i].second, progress[i - 1].second);
  }
}

TEST_F(Worker, StopFinishesTheChunkInHandAndStartsNoOtherFile) {
  for (const char* name : {"a.wav", "b.wav", "c.wav"})
    test::WriteToneWav(dir / name, 44100, 2, 16, 3);
  TConvertThread worker(true, observer);
  // Stops the worker from its own thread at the first progress report, which makes the moment of
  // the stop exact. The captured reference stays valid because WaitFor returns before `worker`
  // goes out of scope.
  observer.onProgress = [&worker](int, int) { worker.Terminate(); };
  worker.InputPaths = {dir / "a.wav", dir / "b.wav", dir / "c.wav"};
  worker.LibraryDir = fake.dir();
  worker.Resume();
  worker.WaitFor();
  EXPECT_EQ(observer.events(),
            (std::vector<std::string>{"started " + (dir / "a.wav"), "incomplete " + (dir / "a.mp3"),
                                      "failed " + (dir / "a.wav"), "run finished"}));
  // Three seconds of 16-bit stereo are 529200 bytes, about 115 chunks, yet one encode call is
  // expected. The encoder is still ended and closed in order, so a stop takes the same way out as
  // a normal end.
  EXPECT_EQ(fake.calls(), "init,encode,deinit,close");
  EXPECT_EQ(observer.progress().size(), 1u);
}

TEST_F(Worker, StopBeforeTheFirstFile) {
  test::WriteToneWav(dir / "a.wav", 8000, 1, 16, 1);
  TConvertThread worker(true, observer);
  worker.InputPaths = {dir / "a.wav"};
  worker.LibraryDir = fake.dir();
  // The stop request comes before the worker has begun and must not be lost when Resume starts it.
  // The run then reports its end and nothing else, so an observer waiting for that event is still
  // served.
  worker.Terminate();
  worker.Resume();
  worker.WaitFor();
  EXPECT_EQ(observer.events(), std::vector<std::string>{"run finished"});
}

// Whatever the header declares, the worker's buffers stay small: 65535 channels once made it
// allocate a frame buffer of 150 MB per file.
TEST_F(Worker, MemoryIsBoundedWhateverTheChannelCount) {
  const std::pair<std::uint16_t, std::uint16_t> layouts[] = {{65535, 8}, {65535, 16}, {4000, 16}};
  for (auto [channels, bits] : layouts) {
    SCOPED_TRACE(std::to_string(channels) + " channels of " + std::to_string(bits) + " bits");
    // Five frames keep the data small while the frame itself is huge: 65535 channels of 16 bits
    // make 131070 bytes per frame.
    const std::size_t frames = 5;
    std::vector<std::uint8_t> data(frames * channels * (bits / 8));
    // Silence is 128 in unsigned 8-bit samples and 0 in signed 16-bit ones.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = bits == 8 ? 128 : 0;
    RiffBuilder().Preamble().Fmt(1, channels, 8000, bits).Data(data).Save(dir / "wide.wav");
    const std::uint64_t before = fake.log().totalSamples;
    // Reset right before the run, because the test's own data of up to 655350 bytes and the
    // building of the file would count as well.
    test::LargestAllocation().store(0);
    Run({dir / "wide.wav"});
    EXPECT_LT(test::LargestAllocation().load(), std::size_t{1} << 20);
    EXPECT_TRUE(messages.Entries().empty());
    // The mono mix, then silence after short data.
    EXPECT_EQ(fake.log().totalSamples - before, frames + (data.size() < 51200 ? 2 * 1152 : 0));
  }
}

// A file whose encoding failed anywhere (a chunk, the silence after short data, the final flush,
// an output count the buffer cannot hold) is reported as failed, never as converted, and never
// also as a file whose data ended early: that report is for converted files only.
TEST_F(Worker, EveryFailureFailsTheFile) {
  test::WriteToneWav(dir / "short.wav", 8000, 1, 16, 0.5);  // below 51200 bytes: gets silence
  // 32000 samples are 64000 bytes, above the 51200 limit, so no silence follows. The short file
  // has 8000 bytes, and together they cover failures with and without the silent chunks.
  test::WriteToneWav(dir / "long.wav", 8000, 1, 16, 4.0);
  // The same two lengths again, but with headers that promise more: a failure must hide the report
  // of early ending, which would otherwise be due for these files.
  for (const auto& [name, seconds] : {std::pair{"cut-short.wav", 0.5}, {"cut-long.wav", 4.0}}) {
    const auto samples = Bytes16(test::Tone16(440, 8000, 1, std::size_t(seconds * 8000)));
    // The header declares twice the samples there are.
    RiffBuilder()
        .Preamble()
        .Fmt(1, 1, 8000, 16)
        .Data(samples, static_cast<std::uint32_t>(2 * samples.size()))
        .Save(dir / name);
  }
  // Each variant is a fake library of its own that goes wrong at another point, and the worker
  // must end all twelve combinations with the same events.
  for (const char* variant : {"fail-encode", "fail-deinit", "overrun"}) {
    for (const char* name : {"short.wav", "long.wav", "cut-short.wav", "cut-long.wav"}) {
      SCOPED_TRACE(std::string(variant) + " " + name);
      Recorder recorder;
      TConvertThread worker(true, recorder);
      worker.InputPaths = {dir / name};
      worker.LibraryDir = test::FakeDir(variant);
      worker.Resume();
      worker.WaitFor();
      const auto events = recorder.events();
      // The last three events are looked up from the end. With fewer than three the unsigned index
      // would wrap around, so the test has to stop here.
      ASSERT_GE(events.size(), 3u);
      EXPECT_EQ(events[events.size() - 2], "failed " + (dir / name));
      EXPECT_EQ(events[events.size() - 3],
                "incomplete " + TConvertThread::OutputPathFor(dir / name, ConversionSettings{}));
      for (const std::string& event : events) {
        EXPECT_EQ(event.find("ended early"), std::string::npos) << event;
      }
    }
  }
}

// A file that can't be opened gives an empty string and no error, so comparing with a known text
// also fails when the file is missing.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// No output of a run may be any source of the run, whatever names, links or hard links lead there;
// the refused file is reported and the run goes on.
TEST_F(Worker, NeverWritesAnySourceOfTheRun) {
  struct Case {
    const char* name;
    bool customDir;
    // Runs after the three WAV files exist, since a hard link needs its target. It gets the row's
    // own fresh folder, so one trap can't affect the next.
    std::function<void(const test::TempDir&)> arrange;  // makes the trap
    std::vector<std::string> inputs;                    // names under the folder
    std::vector<std::string> refused;                   // reported with the message
  };
  const auto link = [](const std::string& to, const std::string& at) {
    std::filesystem::create_symlink(to, at);
  };
  const auto hardLink = [](const std::string& to, const std::string& at) {
    std::filesystem::create_hard_link(to, at);
  };
  const Case cases[] = {
      {"a WAV named like its own output",
       false,
       [](const test::TempDir&) {},
       {"song.mp3"},
       {"song.mp3"}},
      {"output name is a link to another source",
       false,
       [&](const test::TempDir& d) { link(d / "s2.wav", d / "s1.mp3"); },
       {"s1.wav", "s2.wav"},
       {"s1.wav"}},
      {"output name is a hard link to another source",
       false,
       [&](const test::TempDir& d) { hardLink(d / "s2.wav", d / "s1.mp3"); },
       {"s1.wav", "s2.wav"},
       {"s1.wav"}},
      {"output name in the custom folder links to a later source",
       true,
       [&](const test::TempDir& d) {
         // The custom folder must exist before a link can be put in it. The link leads to a source
         // that comes later in the list, so checking only the current file or the earlier ones
         // would let `s1.wav` destroy it.
         std::filesystem::create_directory(d / "out");
         link(d / "s2.wav", d / "out/s1.mp3");
       },
       {"s1.wav", "s2.wav"},
       {"s1.wav"}},
      {"source and output both link to one file",
       false,
       [&](const test::TempDir& d) {
         // Neither name is the real file: source and output are two links that meet in `s1.wav`.
         // Comparing paths would find them different.
         link(d / "s1.wav", d / "alias.wav");
         link(d / "s1.wav", d / "alias.mp3");
       },
       {"alias.wav"},
       {"alias.wav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    // `song.mp3` holds WAV data too, so it is accepted as a source, and its output name is then
    // its own name.
    for (const char* name : {"s1.wav", "s2.wav", "song.mp3"}) {
      test::WriteToneWav(d / name, 8000, 1, 16, 0.5);
    }
    c.arrange(d);
    std::map<std::string, std::string> before;
    for (const char* name : {"s1.wav", "s2.wav", "song.mp3"}) before[name] = Contents(d / name);
    std::vector<std::string> inputs;
    for (const std::string& name : c.inputs) inputs.push_back(d / name);
    ConversionSettings settings;
    settings.CustomDir = c.customDir;
    settings.OutputDir = d / "out";
    messages.Clear();
    Run(inputs, settings);
    // The message does not name the file, so only the number of refusals is compared here. The
    // byte comparison below proves that no source was harmed.
    std::vector<RecordingMessages::Entry> expected(
        c.refused.size(), Error("The output file is the same as the source file"));
    EXPECT_EQ(messages.Entries(), expected);
    // Compares all three files, including those that were not in the list of inputs, since a link
    // can lead to them as well.
    for (const auto& [name, bytes] : before) EXPECT_EQ(Contents(d / name), bytes) << name;
  }
}

// One run never writes one output twice: a second source with an earlier file's output name is
// refused, and the same file queued twice is converted once.
TEST_F(Worker, CollidingOutputsAndRepeatedSources) {
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  // `y.wav` and `y.WAV` are two files with one output name, `y.mp3`. This needs a file system that
  // tells upper from lower case.
  for (const char* name : {"a/x.wav", "b/x.wav", "y.wav", "y.WAV"}) {
    test::WriteToneWav(dir / name, 8000, 1, 16, 0.5);
  }
  ConversionSettings custom;
  custom.CustomDir = true;
  custom.OutputDir = dir / "out";
  std::filesystem::create_directory(dir / "out");
  struct Case {
    std::vector<std::string> inputs;
    ConversionSettings settings;
    std::vector<std::string> events;
    std::vector<RecordingMessages::Entry> messages;
    // Counted by init calls. Queuing `y` twice gives two "converted" events but one encoding: the
    // second entry is answered by the first one's result.
    unsigned encoded;
  };
  const std::string ax = dir / "a/x.wav", bx = dir / "b/x.wav", y = dir / "y.wav",
                    Y = dir / "y.WAV";
  const Case cases[] = {
      {{ax, bx},
       custom,
       {"started " + ax, "converted " + ax, "started " + bx, "failed " + bx, "run finished"},
       {Error(bx + " would overwrite the output of " + ax)},
       1},
      {{y, Y},
       {},
       {"started " + y, "converted " + y, "started " + Y, "failed " + Y, "run finished"},
       {Error(Y + " would overwrite the output of " + y)},
       1},
      {{y, y},
       {},
       {"started " + y, "converted " + y, "started " + y, "converted " + y, "run finished"},
       {},
       1},
  };
  // The rows share their folders, and `y.mp3` from the second row still stands when the third
  // begins. Only outputs of the same run count as collisions, so it is no obstacle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs.back());
    messages.Clear();
    Recorder recorder;
    TConvertThread worker(true, recorder);
    worker.InputPaths = c.inputs;
    worker.Settings = c.settings;
    worker.LibraryDir = fake.dir();
    const unsigned initsBefore = fake.log().initCalls;
    worker.Resume();
    worker.WaitFor();
    EXPECT_EQ(recorder.events(), c.events);
    EXPECT_EQ(messages.Entries(), c.messages);
    EXPECT_EQ(fake.log().initCalls - initsBefore, c.encoded);
  }
}

TEST_F(Worker, DataSizesAreUnsigned) {
  // 2 GiB + 1000 bytes of (sparse) silence: a signed reading would see a negative size.
  const std::uint32_t dataSize = 0x80000000u + 1000;
  const std::string path = dir / "huge.wav";
  RiffBuilder().Preamble().Fmt(1, 2, 44100, 16).Data({}, dataSize).Save(path);
  // Stretches the file to its declared size without writing the sound. The 44 bytes are the
  // headers: 12 for RIFF, 24 for the format chunk and 8 for the start of the data chunk.
  std::filesystem::resize_file(path, 44 + std::uint64_t{dataSize});
  Run({path});
  EXPECT_TRUE(messages.Entries().empty());
  // 2147484648 bytes make 1073742324 values of 16 bits. No silence is added, as the size is far
  // above the limit.
  EXPECT_EQ(fake.log().totalSamples, dataSize / 2);
  const auto progress = observer.progress();
  ASSERT_FALSE(progress.empty());
  // The percentage must also survive this size: it starts at 0 and ends at exactly 100, with no
  // wrong value from an overflow at either end.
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
    // The same file is queued twice on purpose. A failed first try does not count as converted, so
    // the second entry is tried again and gives its own message.
    Run({dir / "a.wav", dir / "a.wav"}, settings, empty.path().string());
    EXPECT_EQ(messages.Entries(), (std::vector{message, message}));
  }
}

// The names in `folder`, sorted.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Temporary files: each writer's own, short whatever the output, and removed by a later sweep only
// once their writer is gone.
TEST(TemporaryFiles, OnlyFilesWhoseWriterIsGoneAreSwept) {
  test::TempDir dir;
  std::string mine, other;
  // Returns an open descriptor, negative on failure, and puts the path in the second argument.
  // `fd` stays open until the end of the test, so this file has a living writer throughout.
  const int fd = CreateTemporaryFile(dir.path().string(), mine);
  const int fd2 = CreateTemporaryFile(dir.path().string(), other);
  ASSERT_GE(fd, 0);
  ASSERT_GE(fd2, 0);
  EXPECT_NE(mine, other);
  const std::string name = std::filesystem::path(mine).filename().string();
  EXPECT_TRUE(IsTemporaryName(name)) << name;
  // The parts seen below are a prefix of 11 characters, 8 for the host, the process id, 6 more and
  // `.partial`, with two dashes between. A 7-digit id gives 42, so the name fits the limit
  // whatever the output is called.
  EXPECT_LE(name.size(), 48u) << name;

  // A writer in another process, alive until told, and one killed before it could clean up.
  int ready[2], release[2];
  // `ready` tells the parent that the child has its file; `release` holds the child in a read
  // until the parent lets go. Without them the sweep could run before the file exists or after its
  // writer has ended.
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t live = fork();
  if (live == 0) {
    std::string path;
    const int held = CreateTemporaryFile(dir.path().string(), path);
    char byte = held >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    // _exit ends the child without the test framework's exit handlers and without writing out
    // buffers copied from the parent.
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  const pid_t killed = fork();
  if (killed == 0) {
    std::string path;
    // Ending right after the file is created stands for a sudden death: the system closes the
    // descriptor, but nobody removes the file.
    _exit(CreateTemporaryFile(dir.path().string(), path) >= 0 ? 0 : 1);
  }
  int status = 0;
  // An ended child keeps its process id until it is collected, so without this wait it could still
  // pass for a running writer.
  ASSERT_EQ(waitpid(killed, &status, 0), killed);
  ASSERT_EQ(status, 0);

  // Another machine's writers: one holds its lock, one is gone (its file untouched for an hour),
  // one has just written. Another user's file stays for that user's runs, and names of another
  // form are never touched.
  const std::string host = name.substr(11, 8);
  const std::string otherHost = std::string(host[0] == '0' ? "1" : "0") + host.substr(1);
  const std::string lockedName = ".sonnetrix-" + otherHost + "-4242-Lock3d.partial";
  const std::string goneName = ".sonnetrix-" + otherHost + "-4242-G0neAa.partial";
  const std::string othersName = ".sonnetrix-" + otherHost + "-4242-Other1.partial";
  const std::string recentName = ".sonnetrix-" + otherHost + "-4242-Recent.partial";
  for (const std::string& n :
       {lockedName, goneName, othersName, recentName, std::string(".x.ogg.partial"),
        std::string(".sonnetrix-zz-1-abcdef.partial"), std::string("a.ogg")}) {
    std::ofstream(dir / n) << "bytes";
  }
  // Another user's file needs root to give away; without, it is left out.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir / othersName).c_str(), 65534, 65534), 0);
  } else {
    std::filesystem::remove(dir / othersName);
  }
  for (const std::string& n : {lockedName, goneName, othersName}) {
    // Without root the other user's file was removed above. `recentName` is missing from this list
    // on purpose: its fresh time alone must protect it.
    if (!std::filesystem::exists(dir / n)) continue;
    const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / n).c_str(), anHourAgo, 0), 0);
  }
  const int lock = open((dir / lockedName).c_str(), O_RDONLY | O_CLOEXEC);
  // A flock belongs to the open file and not to the process, so a sweep in this same process that
  // opens the file anew still finds it locked.
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  ::close(fd2);  // this process's own, closed: the process still runs, so it is kept too
  // Copies made beside a temporary file (the tag step's) belong to its writer.
  const std::string killedName = ".sonnetrix-" + host + "-" + std::to_string(killed) + "-";
  std::string killedFile;
  // The child could not hand back its path, so its file is found by the process id in the name.
  for (const std::string& n : Listing(dir.path().string())) {
    if (n.starts_with(killedName)) killedFile = n;
  }
  ASSERT_FALSE(killedFile.empty());
  for (const std::string& n : {killedFile + ".tags-Ab12Cd", name + ".tags-Ab12Cd"}) {
    std::ofstream(dir / n) << "copy";
  }

  const auto before = Listing(dir.path().string());
  // Four files from CreateTemporaryFile, the seven names written above and two copies make 13;
  // without root the other user's file is missing.
  ASSERT_EQ(before.size(), geteuid() == 0 ? 13u : 12u);
  // The killed one and its copy, the gone one.
  EXPECT_EQ(RemoveStaleTemporaries(dir.path().string()), 3u);
  // Builds the expected rest from the listing by leaving out the dead child's id, which covers its
  // copy too, and the old file from the other machine.
  std::vector<std::string> expected;
  for (const std::string& n : before) {
    if (n != goneName && n.find("-" + std::to_string(killed) + "-") == std::string::npos) {
      expected.push_back(n);
    }
  }
  EXPECT_EQ(Listing(dir.path().string()), expected);

  // Once the live writer has ended, its file goes too.
  ASSERT_EQ(write(release[1], "x", 1), 1);
  ASSERT_EQ(waitpid(live, &status, 0), live);
  EXPECT_EQ(RemoveStaleTemporaries(dir.path().string()), 1u);
  EXPECT_EQ(Listing(dir.path().string()).size(), expected.size() - 1);
  // `fd` and `lock` must stay open up to here, since the files behind them are expected to survive
  // both sweeps.
  for (int descriptor : {fd, lock, ready[0], ready[1], release[0], release[1]}) ::close(descriptor);
}

// An earlier version named its temporary file after the output, the same for every run, with no
// lock: such a file (and the tag step's copy beside it) goes once nobody has touched it for a
// while, never while it may still be written, nor another user's.
TEST(TemporaryFiles, AnEarlierVersionsLeftoversGoOnceLeftAlone) {
  test::TempDir dir;
  const std::string old = ".x.ogg.sonnetrix-partial", oldCopy = old + ".tags-Ab12Cd";
  const std::string fresh = ".y.ogg.sonnetrix-partial", others = ".z.ogg.sonnetrix-partial";
  // The last three are near misses: no leading dot, no output name before the suffix, and a copy
  // ending longer than six characters.
  for (const std::string& n : {old, oldCopy, fresh, others, std::string("x.ogg.sonnetrix-partial"),
                               std::string(".sonnetrix-partial"), old + ".tags-toolong1"}) {
    std::ofstream(dir / n) << "bytes";
  }
  if (geteuid() == 0) ASSERT_EQ(chown((dir / others).c_str(), 65534, 65534), 0);
  const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  // Everything but `fresh` is made an hour old, so the near misses can survive only because of
  // their names.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename() != fresh) {
      ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), anHourAgo, 0), 0);
    }
  }
  // As root, the chowned file belongs to another user and stays, leaving `old` and its copy.
  // Otherwise it is this user's own old file and goes too, which makes three.
  const std::size_t expectedGone = geteuid() == 0 ? 2u : 3u;
  EXPECT_EQ(RemoveStaleTemporaries(dir.path().string()), expectedGone);
  EXPECT_FALSE(std::filesystem::exists(dir / old));
  EXPECT_FALSE(std::filesystem::exists(dir / oldCopy));
  for (const std::string& n : {fresh, std::string("x.ogg.sonnetrix-partial"),
                               std::string(".sonnetrix-partial"), old + ".tags-toolong1"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / n)) << n;
  }
  if (geteuid() == 0) EXPECT_TRUE(std::filesystem::exists(dir / others));
}

// Whole outputs meet a file another process puts under the output name while the file is converted
// (simulated when the output begins): skip keeps it and says so, number places the output beside
// it, overwrite replaces it and says so. No name is claimed before the output is complete.
TEST_F(Worker, WholeOutputsAndAFileThatAppearsMeanwhile) {
  test::WriteToneWav(dir / "x.wav", 8000, 1, 16, 0.5);
  std::filesystem::create_directory(dir / "out");
  const std::string out = dir / "out/x.mp3";
  // Each row is one rule for an output name that is found taken, with what the observer and the
  // message recorder must then have seen.
  struct Case {
    ExistingOutputRule rule;
    bool converted;
    std::string placed;  // empty: none
    bool replaced;
    std::vector<RecordingMessages::Entry> messages;
  };
  const Case cases[] = {
      {ExistingOutputRule::Skip,
       false,
       "",
       false,
       {Error("The output '" + out + "' appeared meanwhile and is kept")}},
      {ExistingOutputRule::Number, true, dir / "out/x (2).mp3", false, {}},
      {ExistingOutputRule::Overwrite, true, out, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    messages.Clear();
    struct Observer : test::NullObserver {
      std::string out, writing, placed;
      std::vector<std::string> listedWhileWriting;
      bool replaced = false, converted = false;
      // Plays the other process. The folder is listed before the file is put there, so the list
      // shows what the worker alone had created by then.
      void OutputBegun(const std::string&, const std::string& path) override {
        writing = path;
        listedWhileWriting = Listing(std::filesystem::path(out).parent_path().string());
        std::ofstream(out) << "another's";
      }
      void OutputPlaced(const std::string&, const std::string& path) override { placed = path; }
      void OutputReplacedAnother(const std::string&, const std::string& path) override {
        replaced = path == out;
      }
      void FileFinished(const std::string&, bool ok) override { converted = ok; }
    } observer;
    observer.out = out;
    TConvertThread worker(true, observer);
    worker.InputPaths = {dir / "x.wav"};
    worker.Settings.CustomDir = true;
    worker.Settings.OutputDir = dir / "out";
    worker.Settings.More.ExistingOutput = static_cast<int>(c.rule);
    worker.WholeOutputs = true;
    worker.LibraryDir = fake.dir();
    // Called directly, without Resume, so the notifications arrive on this thread and the observer
    // needs no lock.
    worker.Run();

    // Written under a temporary name of its own, the only entry in the folder meanwhile.
    const std::string temporary = std::filesystem::path(observer.writing).filename().string();
    EXPECT_TRUE(IsTemporaryName(temporary)) << temporary;
    EXPECT_EQ(observer.listedWhileWriting, std::vector{temporary});
    EXPECT_EQ(observer.converted, c.converted);
    EXPECT_EQ(observer.placed, c.placed);
    EXPECT_EQ(observer.replaced, c.replaced);
    EXPECT_EQ(messages.Entries(), c.messages);
    // Skip and number must leave the other file's bytes alone; overwrite must not.
    EXPECT_EQ(Contents(out) == "another's", c.rule != ExistingOutputRule::Overwrite);
    std::vector<std::string> names = {"x.mp3"};
    if (c.rule == ExistingOutputRule::Number) names.insert(names.begin(), "x (2).mp3");
    // The exact listing also proves that the temporary file is gone under every rule, including
    // skip, where the finished output is thrown away. "x (2).mp3" comes first because a space
    // sorts before a dot.
    EXPECT_EQ(Listing(dir / "out"), names);
    if (!c.placed.empty()) {
      // The file planted by the observer has 9 bytes, so this size shows that real encoder output
      // was placed.
      EXPECT_GT(std::filesystem::file_size(c.placed), 100u);
    }
  }
}

// With the numbering rule, a name is taken by a whole output only: files of one run that share an
// output name are numbered like outputs that existed, a failed file leaves no numbered name, and
// an output name of any legal length gets its temporary name.
TEST_F(Worker, NumberedOutputsWithinARunAndLongNames) {
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  // 251 characters and `.mp3` make 255 bytes, the longest file name common Linux file systems
  // accept. A temporary name made by adding to it would not fit.
  const std::string longName(251, 'n');
  for (const std::string& name :
       {std::string("a/x.wav"), std::string("b/x.wav"), "c/" + longName + ".wav"}) {
    std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
    test::WriteToneWav(dir / name, 8000, 1, 16, 0.5);
  }
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    // Whether the output is written under a temporary name first or straight under its final one.
    // The clash must be numbered alike both ways.
    bool whole;
    const char* library;
    bool existing;  // out/x.mp3 stands before the run
    // In the order of the inputs, while `listing` is sorted by name.
    std::vector<std::string> placed;
    std::vector<std::string> listing;
  };
  const std::string ax = dir / "a/x.wav", bx = dir / "b/x.wav", out = dir / "out/";
  const Case cases[] = {
      {"clash, whole",
       {ax, bx},
       true,
       "recorder",
       false,
       {out + "x.mp3", out + "x (2).mp3"},
       {"x (2).mp3", "x.mp3"}},
      {"clash, in place",
       {ax, bx},
       false,
       "recorder",
       false,
       {out + "x.mp3", out + "x (2).mp3"},
       {"x (2).mp3", "x.mp3"}},
      {"clash beside an existing file",
       {ax, bx},
       true,
       "recorder",
       true,
       {out + "x (2).mp3", out + "x (3).mp3"},
       {"x (2).mp3", "x (3).mp3", "x.mp3"}},
      {"failed beside an existing file", {ax}, true, "fail-encode", true, {}, {"x.mp3"}},
      {"a 255-byte name",
       {dir / ("c/" + longName + ".wav")},
       true,
       "recorder",
       false,
       {out + longName + ".mp3"},
       {longName + ".mp3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    // Four bytes that no encoder would write, so a replaced file is noticed in the check below.
    if (c.existing) std::ofstream(dir / "out/x.mp3") << "kept";
    messages.Clear();
    struct Observer : test::NullObserver {
      std::vector<std::string> placed;
      void OutputPlaced(const std::string&, const std::string& path) override {
        placed.push_back(path);
      }
    } observer;
    TConvertThread worker(true, observer);
    worker.InputPaths = c.inputs;
    worker.Settings.CustomDir = true;
    worker.Settings.OutputDir = dir / "out";
    worker.Settings.More.ExistingOutput = static_cast<int>(ExistingOutputRule::Number);
    worker.WholeOutputs = c.whole;
    worker.LibraryDir = test::FakeDir(c.library);
    worker.Run();
    EXPECT_EQ(observer.placed, c.placed);
    // In the failing row this must be `x.mp3` alone: neither a numbered name nor a temporary file
    // may remain.
    EXPECT_EQ(Listing(dir / "out"), c.listing);
    if (c.existing) {
      EXPECT_EQ(Contents(dir / "out/x.mp3"), "kept");
    }
    for (const std::string& path : c.placed) EXPECT_GT(std::filesystem::file_size(path), 100u);
    // The failing row is left out, as nothing is claimed about its messages; numbering a clash is
    // no error and must stay silent.
    if (!c.placed.empty()) {
      EXPECT_TRUE(messages.Entries().empty());
    }
  }
}

}  // namespace
}  // namespace sonnetrix
