// The OGG adapter against fake vorbis.so libraries (records, calls, messages, file writes). The
// real library through the worker and the converter: tests/e2e/OggEndToEndTest.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "encoders/Wavtoogg.h"
#include "platform/Messages.h"
#include "support/FakeLibraries.h"
#include "support/FileSizeLimit.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

using test::FakeVorbis;
using Kind = RecordingMessages::Kind;

RecordingMessages::Entry Vorbis(const std::string& text) {
  return {Kind::Box, "vorbis", text};
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> Repeat(std::uint8_t byte, std::size_t count, const char* tail = "") {
  std::vector<std::uint8_t> bytes(count, byte);
  bytes.insert(bytes.end(), tail, tail + std::strlen(tail));
  return bytes;
}

// The quality the worker passes for a level of the options.
float Quality(int level) {
  return static_cast<float>(static_cast<long double>(level) * 0.1L);
}

template <class T>
T At(const std::uint8_t* raw, std::size_t offset) {
  T value;
  std::memcpy(&value, raw + offset, sizeof value);
  return value;
}

class OggAdapter : public ::testing::Test {
 protected:
  RecordingMessages messages;
  ScopedMessageService scoped{messages};
  test::TempDir dir;
  std::vector<std::int16_t> samples = std::vector<std::int16_t>(2048, 7);
};

TEST_F(OggAdapter, MissingLibraryMakesItUnusable) {
  WavToOgg adapter(dir.path().string());
  EXPECT_EQ(adapter.Open(dir / "a.ogg", 44100, 2, Quality(4)), -1);
  EXPECT_EQ(messages.Entries(), std::vector{Vorbis("Could not load vorbis.so file")});
  EXPECT_FALSE(std::filesystem::exists(dir / "a.ogg"));
}

TEST_F(OggAdapter, OnlyTheFirstMissingFunctionIsReported) {
  // vbVersion is never called, yet without it the adapter is unusable too.
  for (const char* function : {"vbVersion", "vbEncOpen", "vbEncWrite", "vbEncClose"}) {
    SCOPED_TRACE(function);
    messages.Clear();
    FakeVorbis fake(std::string("missing-") + function);
    {
      WavToOgg adapter(fake.dir());
      EXPECT_EQ(adapter.Open(dir / "a.ogg", 44100, 2, Quality(4)), -1);
    }
    EXPECT_EQ(messages.Entries(), std::vector{Vorbis(std::string("Could not found ") + function +
                                                     " library function")});
    EXPECT_EQ(fake.calls(), "");  // an unusable adapter never calls into the library
    EXPECT_FALSE(std::filesystem::exists(dir / "a.ogg"));
  }
}

TEST_F(OggAdapter, RecordsHoldTheFormatQualityAndTexts) {
  struct Case {
    std::uint32_t rate, channels;
    int level;
    float quality;  // exactly what must stand at offset 36
    std::int32_t chunkBytes;
  };
  const Case cases[] = {
      {44100, 2, 4, 0.4f, 4096},  // the float nearest to 0.4
      {22050, 1, 10, 1.0f, 2048},
      {8000, 1, 1, 0.1f, 2048},
  };
  FakeVorbis fake("recorder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    WavToOgg adapter(fake.dir());
    ASSERT_EQ(adapter.Open(dir / "a.ogg", c.rate, c.channels, Quality(c.level)), c.chunkBytes);
    EXPECT_TRUE(adapter.Close());

    const std::uint8_t* config = fake.log().lastConfig;
    const std::pair<std::size_t, std::uint32_t> fields[] = {
        {0, 1024}, {4, 0},  {8, 260}, {12, c.channels}, {16, c.rate},
        {20, 0},   {24, 0}, {28, 0},  {32, 300}};
    for (auto [offset, value] : fields)
      EXPECT_EQ(At<std::uint32_t>(config, offset), value) << offset;
    EXPECT_EQ(At<float>(config, 36), c.quality);
    for (std::size_t i = 40; i < 260; ++i) ASSERT_EQ(config[i], 0) << i;

    // The tags record: its own size, the fixed numbers, the four texts (copied by the fake while
    // they were valid), nothing else.
    const std::uint8_t* tags = fake.log().lastTags;
    EXPECT_EQ(At<std::uint32_t>(tags, 0), sizeof(VbEncTags));
    EXPECT_EQ(At<std::uint32_t>(tags, 4), 1u);
    EXPECT_EQ(At<std::uint32_t>(tags, 8), 1u);
    EXPECT_EQ(At<std::uint32_t>(tags, 12), 44u);
    EXPECT_EQ(At<std::uint32_t>(tags, 16), 1u);
    const std::size_t after = offsetof(VbEncTags, dwFixed1);
    EXPECT_EQ(At<std::uint32_t>(tags, after), 1u);
    EXPECT_EQ(At<std::uint32_t>(tags, after + 4), 1u);
    for (std::size_t i = after + 8; i < sizeof(VbEncTags); ++i) ASSERT_EQ(tags[i], 0) << i;
    EXPECT_STREQ(fake.log().tagTexts[0], "Title Unknown");
    EXPECT_STREQ(fake.log().tagTexts[1], "Artist Unknown");
    EXPECT_STREQ(fake.log().tagTexts[2], "Album Unknown");
    EXPECT_STREQ(fake.log().tagTexts[3], "Encoded with Vorbis DLL example");
  }
  static_assert(sizeof(void*) != 4 || sizeof(VbEncTags) == 56);
  EXPECT_TRUE(messages.Entries().empty());
}

TEST_F(OggAdapter, EncodesWritesAndFlushesInOrder) {
  FakeVorbis fake("recorder");
  const std::string path = dir / "a.ogg";
  {
    WavToOgg adapter(fake.dir());
    ASSERT_EQ(adapter.Open(path, 44100, 2, Quality(4)), 4096);
    EXPECT_TRUE(adapter.EncodeChunk(samples.data(), 4096));
    EXPECT_TRUE(adapter.EncodeChunk(samples.data(), 4097));  // odd last byte ignored
    EXPECT_TRUE(adapter.EncodeChunk(samples.data(), 0));     // still reaches the library
    EXPECT_TRUE(adapter.Close());
  }
  EXPECT_EQ(fake.calls(), "open,write,write,write,close");  // vbVersion never called
  ASSERT_EQ(fake.log().writeCalls, 3u);
  EXPECT_EQ(fake.log().chunkSamples[0], 2048u);
  EXPECT_EQ(fake.log().chunkSamples[1], 2048u);
  EXPECT_EQ(fake.log().chunkSamples[2], 0u);
  EXPECT_EQ(fake.log().wrongHandleCalls, 0u);
  // The caller's samples reach the library in place.
  EXPECT_EQ(fake.log().lastInputAddress, reinterpret_cast<std::uintptr_t>(samples.data()));
  EXPECT_EQ(ReadAll(path), Repeat(0xCD, 256 + 256, "FLUSH"));
  EXPECT_TRUE(messages.Entries().empty());
}

TEST_F(OggAdapter, LibraryFailures) {
  {
    FakeVorbis fake("fail-open");
    WavToOgg adapter(fake.dir());
    EXPECT_EQ(adapter.Open(dir / "open.ogg", 44100, 2, Quality(4)), -1);
    EXPECT_FALSE(std::filesystem::exists(dir / "open.ogg"));
    EXPECT_EQ(messages.Entries(), std::vector{Vorbis("Failed to open the encoding stream.")});
  }
  messages.Clear();
  {
    // The bytes a failing write placed are not written; the file stays open for Close.
    FakeVorbis fake("fail-write");
    WavToOgg adapter(fake.dir());
    ASSERT_EQ(adapter.Open(dir / "write.ogg", 44100, 2, Quality(4)), 4096);
    EXPECT_FALSE(adapter.EncodeChunk(samples.data(), 4096));
    EXPECT_TRUE(adapter.Close());
    EXPECT_EQ(messages.Entries(), std::vector{Vorbis("Failed to encode the data.")});
    EXPECT_EQ(ReadAll(dir / "write.ogg"), Repeat(0, 0, "FLUSH"));
  }
  messages.Clear();
  {
    // A failed flush writes nothing more but still closes the file; a second Close and the
    // destruction do nothing further.
    FakeVorbis fake("fail-close");
    {
      WavToOgg adapter(fake.dir());
      ASSERT_EQ(adapter.Open(dir / "close.ogg", 44100, 2, Quality(4)), 4096);
      EXPECT_TRUE(adapter.EncodeChunk(samples.data(), 4096));
      EXPECT_FALSE(adapter.Close());
      EXPECT_FALSE(adapter.Close());
    }
    EXPECT_EQ(messages.Entries(), std::vector{Vorbis("Failed to close the encoder stream.")});
    EXPECT_EQ(fake.calls(), "open,write,close");
    EXPECT_EQ(ReadAll(dir / "close.ogg"), Repeat(0xCD, 256));
  }
}

// The real library has no mode for the rate: the message says so on a second line (other refusals
// keep the one line, above), and no file is created.
TEST_F(OggAdapter, UnsupportedRateIsNamedAsTheReason) {
  WavToOgg adapter;  // the real vorbis.so beside this executable
  EXPECT_EQ(adapter.Open(dir / "a.ogg", 768000, 2, Quality(4)), -1);
  EXPECT_EQ(messages.Entries(),
            std::vector{Vorbis("Failed to open the encoding stream.\nThe sample "
                               "rate of 768000 Hz is not supported.")});
  EXPECT_FALSE(std::filesystem::exists(dir / "a.ogg"));
}

// A count beyond the buffer fails the call and writes nothing; a buffer filled to the last byte is
// an ordinary result.
TEST_F(OggAdapter, OutputCountIsCheckedAgainstTheBuffer) {
  {
    FakeVorbis fake("overclaim");
    WavToOgg adapter(fake.dir());
    ASSERT_EQ(adapter.Open(dir / "a.ogg", 44100, 2, Quality(4)), 4096);
    EXPECT_FALSE(adapter.EncodeChunk(samples.data(), 4096));
    EXPECT_FALSE(adapter.Close());
    EXPECT_EQ(messages.Entries(), (std::vector{Vorbis("Failed to encode the data."),
                                               Vorbis("Failed to close the encoder stream.")}));
    EXPECT_EQ(ReadAll(dir / "a.ogg"), std::vector<std::uint8_t>());
  }
  messages.Clear();
  {
    FakeVorbis fake("fullclaim");
    WavToOgg adapter(fake.dir());
    ASSERT_EQ(adapter.Open(dir / "b.ogg", 44100, 2, Quality(4)), 4096);
    EXPECT_TRUE(adapter.EncodeChunk(samples.data(), 4096));
    EXPECT_TRUE(adapter.Close());
    EXPECT_TRUE(messages.Entries().empty());
    EXPECT_EQ(ReadAll(dir / "b.ogg"), Repeat(0xCD, 2 * FAKE_VORBIS_BUFFER_SIZE));
  }
}

// The message names the file and the reason. A FIFO or a device is refused, even with a reader
// waiting on the FIFO.
TEST_F(OggAdapter, OutputThatCannotBeCreatedReleasesTheStream) {
  std::ofstream(dir / "file") << "x";
  ASSERT_EQ(mkfifo((dir / "fifo.ogg").c_str(), 0600), 0);
  const int reader = open((dir / "fifo.ogg").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::pair<std::string, std::string> cases[] = {{dir / "file/a.ogg", "Not a directory"},
                                                       {dir / "fifo.ogg", "not a regular file"},
                                                       {"/dev/null", "not a regular file"}};
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    messages.Clear();
    FakeVorbis fake("recorder");
    WavToOgg adapter(fake.dir());
    EXPECT_EQ(adapter.Open(path, 44100, 2, Quality(4)), -1);
    EXPECT_EQ(messages.Entries(),
              std::vector{Vorbis("Can not create the file.\n" + path + ": " + reason)});
    EXPECT_EQ(fake.calls(), "open,close");
  }
  char byte = 0;
  EXPECT_EQ(read(reader, &byte, 1), 0);
  close(reader);
}

TEST_F(OggAdapter, FailedWriteFailsTheChunkAndIsReportedOnce) {
  FakeVorbis fake("recorder");
  test::ScopedFileSizeLimit full(100);  // a disk with room for 100 bytes
  {
    WavToOgg adapter(fake.dir());
    ASSERT_EQ(adapter.Open(dir / "a.ogg", 44100, 2, Quality(4)), 4096);
    int chunks = 0;
    while (chunks < 10000 && adapter.EncodeChunk(samples.data(), 4096)) ++chunks;
    EXPECT_LT(chunks, 10000);
    EXPECT_FALSE(adapter.EncodeChunk(samples.data(), 4096));  // stays failed, silently
    EXPECT_FALSE(adapter.Close());
  }
  EXPECT_EQ(messages.Entries(), std::vector{Vorbis("Can not write to the file.")});
  messages.Clear();
  {
    // A failure that only shows when the last bytes reach the file at Close.
    WavToOgg adapter(fake.dir());
    ASSERT_EQ(adapter.Open(dir / "b.ogg", 44100, 2, Quality(4)), 4096);
    EXPECT_TRUE(adapter.EncodeChunk(samples.data(), 4096));
    EXPECT_FALSE(adapter.Close());
  }
  EXPECT_EQ(messages.Entries(), std::vector{Vorbis("Can not write to the file.")});
}

}  // namespace
}  // namespace sonnetrix
