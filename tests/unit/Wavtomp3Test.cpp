/*
 * Drives the WavToMp3 adapter against fake encoder libraries, each picked by a name that selects
 * its behaviour, and checks the bitrate mapping by table. An adapter looks up its library when
 * constructed, then goes through Open, EncodeChunk and Close. The tests compare return values, the
 * order of library calls logged by the fake, the recorded messages and the bytes in the output
 * file. Messages gather in the fixture for a whole test, so tests with several scenarios clear
 * them in between.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "encoders/Mp3Bitrate.h"
#include "encoders/Wavtomp3.h"
#include "platform/Messages.h"
#include "support/FakeLibraries.h"
#include "support/FileSizeLimit.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

using test::FakeLame;
using Kind = RecordingMessages::Kind;

RecordingMessages::Entry Lame(const std::string& text) {
  return {Kind::Box, "Lame Encoder", text};
}

// Stream buffer iterators keep whitespace bytes that formatted input would skip. A file that
// cannot be opened also yields an empty vector, so an empty result does not prove that the file
// exists.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Member order matters: scoped refers to messages and must be constructed after it and destroyed
// before it. GoogleTest builds a new fixture for each test, so each starts with no messages and
// its own directory.
class Mp3Adapter : public ::testing::Test {
 protected:
  RecordingMessages messages;
  ScopedMessageService scoped{messages};
  test::TempDir dir;
};

// The temporary directory holds no library. Construction, Open and GetVersionText together may
// produce just one message, and the version text shrinks to its prefix.
TEST_F(Mp3Adapter, MissingLibraryIsReportedOncePerAdapter) {
  WavToMp3 adapter(dir.path().string());
  EXPECT_EQ(adapter.Open(dir / "a.mp3", 44100, 1, 128, false, false, false, false), -1);
  EXPECT_EQ(adapter.GetVersionText(), "lame-enc ");
  EXPECT_EQ(messages.Entries(), std::vector{Lame("Could not load lame_enc.so file")});
  EXPECT_FALSE(std::filesystem::exists(dir / "a.mp3"));
}

TEST_F(Mp3Adapter, OnlyTheFirstMissingFunctionIsReported) {
  for (const char* function :
       {"beInitStream", "beEncodeChunk", "beVersion", "beDeinitStream", "beCloseStream"}) {
    SCOPED_TRACE(function);
    messages.Clear();
    FakeLame fake(std::string("missing-") + function);
    {
      // The adapter is destroyed before the checks below, so messages or library calls made by its
      // destructor would be noticed too.
      WavToMp3 adapter(fake.dir());
      EXPECT_EQ(adapter.Open(dir / "a.mp3", 44100, 1, 128, false, false, false, false), -1);
    }
    EXPECT_EQ(messages.Entries(),
              std::vector{Lame(std::string("Could not found ") + function + " library function")});
    EXPECT_EQ(fake.calls(), "");  // an unusable adapter never calls into the library
  }
  messages.Clear();
  FakeLame none("not-a-lame");
  // Open is not called here: the lookup, and the report of its first failure, happen in the
  // constructor.
  WavToMp3 adapter(none.dir());
  EXPECT_EQ(messages.Entries(), std::vector{Lame("Could not found beInitStream library function")});
}

TEST_F(Mp3Adapter, ConfigurationRecordIsPackedAndMapped) {
  // byMode is the requested mode less one. chunkBytes counts bytes of 16-bit samples: 4608 bytes
  // are 2304 samples, and the 11025 Hz row expects half of that.
  struct Case {
    std::uint32_t rate;
    std::int32_t mode;
    std::uint32_t kbps;
    bool copyright, crc, original, priv;
    std::uint8_t byMode;
    std::uint16_t wBitrate;
    std::int32_t chunkBytes;
  };
  const Case cases[] = {
      {44100, 1, 320, false, false, false, false, 0, 320, 4608},
      {44100, 2, 128, true, false, false, false, 1, 128, 4608},
      {32000, 3, 96, false, true, false, false, 2, 96, 4608},
      {11025, 4, 64, false, false, true, true, 3, 64, 2304},
  };
  // One fake serves all rows. Its lastConfig reflects the latest Open, so each row has to read it
  // before the next adapter opens.
  FakeLame fake("recorder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    WavToMp3 adapter(fake.dir());
    ASSERT_EQ(
        adapter.Open(dir / "a.mp3", c.rate, c.mode, c.kbps, c.copyright, c.crc, c.original, c.priv),
        c.chunkBytes);
    adapter.Close();
    // Byte layout: dwConfig, dwSampleRate, byMode, wBitrate, bPrivate, bCRC, bCopyright, bOriginal.
    const std::uint8_t* raw = fake.log().lastConfig;
    // Copying avoids misaligned reads: in the packed record the 32-bit flags start at odd offsets
    // such as 11.
    auto u32 = [raw](int at) {
      std::uint32_t v;
      std::memcpy(&v, raw + at, 4);
      return v;
    };
    EXPECT_EQ(u32(0), 0u);
    EXPECT_EQ(u32(4), c.rate);
    EXPECT_EQ(raw[8], c.byMode);
    // The low byte comes first: 320 is 0x0140, stored as 0x40 at offset 9 and 0x01 at offset 10.
    // Padding before the field would shift it and everything behind it.
    EXPECT_EQ(raw[9] | (raw[10] << 8), c.wBitrate);
    EXPECT_EQ(u32(11), c.priv ? 1u : 0u);
    EXPECT_EQ(u32(15), c.crc ? 1u : 0u);
    EXPECT_EQ(u32(19), c.copyright ? 1u : 0u);
    EXPECT_EQ(u32(23), c.original ? 1u : 0u);
    // The named fields end at 4 + 4 + 1 + 2 + 4 * 4 = 27; the rest of the record must reach the
    // library as zeros.
    for (std::size_t i = 27; i < sizeof(BE_CONFIG); ++i) ASSERT_EQ(raw[i], 0) << i;
  }
  EXPECT_TRUE(messages.Entries().empty());
}

TEST(Mp3Bitrate, MapsRequestsToMpegRates) {
  // Requests below or above the range go to 32 or 320. Between two rates the midpoint still goes
  // down, as 88 gives 80 and 89 gives 96. The step from 64 to 80 is the exception: it comes after
  // 67, although 68 is nearer to 64.
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {
      {0, 32},  {36, 32}, {37, 40},   {60, 56},   {61, 64},   {67, 64},   {68, 80},
      {88, 80}, {89, 96}, {128, 128}, {192, 192}, {288, 256}, {289, 320}, {1000, 320}};
  for (auto [request, rate] : cases) EXPECT_EQ(WavToMp3::MapBitrate(request), rate) << request;
}

// The rate a file gets: the worker asks for it and the CLI warns when it is lower than chosen.
// Boundaries: 11025 Hz and below (whatever the rate) 64 at most; the MPEG-2 rates 160 at most;
// the library resamples 37800 and 96000 Hz to MPEG-1 rates, which carry 320.
TEST(Mp3Bitrate, EffectiveRateBySampleRate) {
  struct Case {
    std::uint32_t sampleRate;
    unsigned asked, effective;
  };
  // The limit only lowers a request: 8000 Hz keeps 32 but cuts 128 to 64. The 12000 Hz row is held
  // to 64 as well, while 16000 Hz passes 128 unchanged and cuts 320 to 160.
  const Case cases[] = {
      {8000, 32, 32},    {8000, 128, 64},   {10000, 320, 64},  {11025, 64, 64},   {11025, 96, 64},
      {12000, 96, 64},   {16000, 128, 128}, {16000, 320, 160}, {22050, 192, 160}, {24000, 160, 160},
      {32000, 320, 320}, {37800, 320, 320}, {44100, 320, 320}, {48000, 256, 256}, {96000, 320, 320},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveMp3Bitrate(c.sampleRate, c.asked), c.effective)
        << c.sampleRate << " Hz, " << c.asked << " kbit/s";
  }
}

TEST_F(Mp3Adapter, EncodesWritesAndFlushesInOrder) {
  FakeLame fake("recorder");
  WavToMp3 adapter(fake.dir());
  const std::string path = dir / "a.mp3";
  ASSERT_EQ(adapter.Open(path, 44100, 1, 128, false, false, false, false), 4608);
  std::vector<std::int16_t> samples(2304, 7);
  // The fake returns one byte for every eight samples: 4608 bytes are 2304 samples, giving 288. In
  // the next call 4607 bytes hold 2303 whole samples, giving 287.
  EXPECT_EQ(adapter.EncodeChunk(samples.data(), 4608), 288);
  EXPECT_EQ(adapter.EncodeChunk(samples.data(), 4607), 2303 / 8);  // odd last byte ignored
  EXPECT_EQ(adapter.EncodeChunk(samples.data(), 0), 0);            // still reaches the library
  EXPECT_TRUE(adapter.Close());
  // Close first lets beDeinitStream deliver the remaining output and then releases the stream with
  // beCloseStream.
  EXPECT_EQ(fake.calls(), "init,encode,encode,encode,deinit,close");
  ASSERT_EQ(fake.log().encodeCalls, 3u);
  EXPECT_EQ(fake.log().chunkSamples[0], 2304u);
  EXPECT_EQ(fake.log().chunkSamples[1], 2303u);
  EXPECT_EQ(fake.log().chunkSamples[2], 0u);
  // The two non-empty chunks leave 575 bytes of 0xAB, followed by the flushed tail; the empty
  // chunk adds nothing.
  std::vector<std::uint8_t> expected(288 + 287, 0xAB);
  for (char c : std::string("FLUSH")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(ReadAll(path), expected);
  EXPECT_EQ(adapter.GetVersionText(), "lame-enc 3.97");
  EXPECT_TRUE(messages.Entries().empty());
}

TEST_F(Mp3Adapter, LibraryFailures) {
  std::vector<std::int16_t> samples(2304, 1);
  {
    FakeLame fake("fail-init");
    WavToMp3 adapter(fake.dir());
    EXPECT_EQ(adapter.Open(dir / "init.mp3", 44100, 1, 128, false, false, false, false), -1);
    // The output file is created only after the library has accepted the configuration, so a
    // refused stream leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "init.mp3"));
    EXPECT_EQ(messages.Entries(), std::vector{Lame("Could not initialize Lame encoder")});
  }
  messages.Clear();
  {
    FakeLame fake("fail-encode");
    WavToMp3 adapter(fake.dir());
    ASSERT_EQ(adapter.Open(dir / "enc.mp3", 44100, 1, 128, false, false, false, false), 4608);
    EXPECT_EQ(adapter.EncodeChunk(samples.data(), 4608), -1);
    adapter.Close();
    EXPECT_EQ(messages.Entries(), std::vector{Lame("Could not perform compression")});
    // A failed chunk contributes no bytes, but the stream stays open and Close still flushes it,
    // so the tail is all the file holds.
    EXPECT_EQ(ReadAll(dir / "enc.mp3"), std::vector<std::uint8_t>({'F', 'L', 'U', 'S', 'H'}));
  }
  messages.Clear();
  {
    FakeLame fake("fail-deinit");
    WavToMp3 adapter(fake.dir());
    ASSERT_EQ(adapter.Open(dir / "deinit.mp3", 44100, 1, 128, false, false, false, false), 4608);
    ASSERT_EQ(adapter.EncodeChunk(samples.data(), 4608), 288);
    EXPECT_FALSE(adapter.Close());  // the file lacks its last frames: not a success
    // No message accompanies this failure; the false result of Close is the only sign, so a caller
    // has to check it.
    EXPECT_TRUE(messages.Entries().empty());
    // The stream is released even though the flush failed.
    EXPECT_EQ(fake.calls(), "init,encode,deinit,close");
    EXPECT_EQ(ReadAll(dir / "deinit.mp3"), std::vector<std::uint8_t>(288, 0xAB));
  }
  messages.Clear();
  {
    // A library that claims more output than the buffer holds: nothing of it is trusted.
    FakeLame fake("overrun");
    WavToMp3 adapter(fake.dir());
    ASSERT_EQ(adapter.Open(dir / "over.mp3", 44100, 1, 128, false, false, false, false), 4608);
    EXPECT_EQ(adapter.EncodeChunk(samples.data(), 4608), -1);
    EXPECT_FALSE(adapter.Close());
    // The failing Close adds no second message after the one for the chunk.
    EXPECT_EQ(messages.Entries(), std::vector{Lame("Could not perform compression")});
    EXPECT_TRUE(ReadAll(dir / "over.mp3").empty());
  }
}

// The message names the file and the reason. A FIFO or a device is refused, even with a reader
// waiting on the FIFO.
TEST_F(Mp3Adapter, OutputThatCannotBeCreatedReleasesTheStream) {
  // A plain file used as a directory in the path makes the system refuse the creation with "Not a
  // directory".
  std::ofstream(dir / "file") << "x";
  ASSERT_EQ(mkfifo((dir / "fifo.mp3").c_str(), 0600), 0);
  // Opened non-blocking, the read end succeeds without a writer. With it in place a writer could
  // open the FIFO too, so the refusal has to come from the check of the file type.
  const int reader = open((dir / "fifo.mp3").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::pair<std::string, std::string> cases[] = {{dir / "file/a.mp3", "Not a directory"},
                                                       {dir / "fifo.mp3", "not a regular file"},
                                                       {"/dev/null", "not a regular file"}};
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    messages.Clear();
    FakeLame fake("recorder");
    WavToMp3 adapter(fake.dir());
    EXPECT_EQ(adapter.Open(path, 44100, 1, 128, false, false, false, false), -1);
    EXPECT_EQ(messages.Entries(),
              std::vector{Lame("Can not create the file.\n" + path + ": " + reason)});
    // The stream was initialised before the file was tried, so it must be closed; nothing was
    // encoded, so there is no deinit.
    EXPECT_EQ(fake.calls(), "init,close");
  }
  char byte = 0;
  // Zero means end of file: no data arrived and no writer still holds the FIFO. With a writer left
  // open, this non-blocking read would return -1 instead.
  EXPECT_EQ(read(reader, &byte, 1), 0);
  close(reader);
}

TEST_F(Mp3Adapter, FailedWriteFailsTheChunkAndIsReportedOnce) {
  FakeLame fake("recorder");
  std::vector<std::int16_t> samples(2304, 1);
  // The limit stays in force for both adapters below, until the test ends.
  test::ScopedFileSizeLimit full(100);  // a disk with room for 100 bytes
  {
    WavToMp3 adapter(fake.dir());
    ASSERT_EQ(adapter.Open(dir / "a.mp3", 44100, 1, 128, false, false, false, false), 4608);
    // Output is buffered, so the chunk that first exceeds the limit need not be the one that
    // fails. The loop runs until the error surfaces, and the cap keeps it finite if it never does.
    int chunks = 0;
    while (chunks < 10000 && adapter.EncodeChunk(samples.data(), 4608) != -1) ++chunks;
    EXPECT_LT(chunks, 10000);
    EXPECT_EQ(adapter.EncodeChunk(samples.data(), 4608), -1);  // stays failed, silently
    EXPECT_FALSE(adapter.Close());
  }
  // Checked after the adapter is gone, so the repeated chunk, Close and the destructor must all
  // have stayed silent.
  EXPECT_EQ(messages.Entries(), std::vector{Lame("Can not write to the file.")});
  messages.Clear();
  {
    // A failure that only shows when the last bytes are flushed at Close.
    WavToMp3 adapter(fake.dir());
    ASSERT_EQ(adapter.Open(dir / "b.mp3", 44100, 1, 128, false, false, false, false), 4608);
    // 288 bytes are already more than the limit of 100, yet the call succeeds because they still
    // sit in the buffer; Close has to report the loss.
    EXPECT_EQ(adapter.EncodeChunk(samples.data(), 4608), 288);
    EXPECT_FALSE(adapter.Close());
  }
  EXPECT_EQ(messages.Entries(), std::vector{Lame("Can not write to the file.")});
}

}  // namespace
}  // namespace sonnetrix
