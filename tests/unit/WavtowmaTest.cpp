// The WMA adapter against fake wmaudsdk.so libraries (tests/fakes), and against the real one where
// only a real file system shows the behaviour (a full disk).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "conversion/ConvertThread.h"
#include "encoders/Wavtowma.h"
#include "platform/Messages.h"
#include "support/FakeLibraries.h"
#include "support/NullObserver.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

using Kind = RecordingMessages::Kind;

// Fixes the kind and the title, so each comparison with a recorded entry checks those two along
// with the text.
RecordingMessages::Entry Wma(const std::string& text) {
  return {Kind::Box, "WMA Audio SDK", text};
}

using test::FakeWma;

class WmaAdapter : public ::testing::Test {
 protected:
  RecordingMessages messages;
  // Must be declared after messages: members are destroyed in reverse order, so this reference to
  // the recorder goes away before the recorder does.
  ScopedMessageService scoped{messages};
  test::TempDir dir;
  // 8192 samples of two bytes are 16384 bytes, exactly the chunk size that a successful Open
  // returns in these tests.
  std::vector<std::int16_t> samples = std::vector<std::int16_t>(8192, 3);
};

TEST_F(WmaAdapter, MissingLibraryOrFunctionIsReportedOnceAndOpenFailsSilently) {
  {
    // The fresh temporary directory holds no library, so loading fails. Open reports that only
    // through its -1, and Close still succeeds because there is no writer to finish.
    WavToWma adapter(dir.path().string());
    EXPECT_EQ(adapter.Open(dir / "a.wma", 44100, 2, 96000), -1);
    EXPECT_TRUE(adapter.Close());
  }
  EXPECT_EQ(messages.Entries(), std::vector{Wma("Could not load wmaudsdk.so file")});
  // Without this the first block's entry would still be in the list when the second block compares
  // the whole of it.
  messages.Clear();
  FakeWma fake("missing-create");
  {
    WavToWma adapter(fake.dir());
    EXPECT_EQ(adapter.Open(dir / "a.wma", 44100, 2, 96000), -1);
  }
  EXPECT_EQ(messages.Entries(),
            std::vector{Wma("Could not found WMAudioCreateWriter library function")});
  // The missing function is found out before anything in the library is called, so the fake
  // records no call at all.
  EXPECT_EQ(fake.calls(), "");
}

TEST_F(WmaAdapter, FormatsAskedForAreTheInputsAndAlways44100Stereo) {
  struct Case {
    std::uint32_t rate, channels, bitrate;
    std::uint16_t blockAlign;
    std::uint32_t avgBytes;
  };
  // Block align is channels times two bytes, and bytes per second is rate times block align: 22050
  // Hz mono gives 2 and 44100.
  const Case cases[] = {
      {44100, 2, 48000, 4, 176400},
      {22050, 1, 160000, 2, 44100},
      {8000, 1, 96000, 2, 16000},
  };
  FakeWma fake("recorder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    WavToWma adapter(fake.dir());
    ASSERT_EQ(adapter.Open(dir / "a.wma", c.rate, c.channels, c.bitrate), 16384);
    // WAVEFORMATEX, packed: tag, channels, rate, bytes/s, block align, bits, cbSize.
    std::uint8_t expected[18] = {};
    // Writes the value low byte first, whatever the host's byte order: 44100 is 0xAC44, so put(4,
    // 44100, 4) stores 44 AC 00 00 at offsets 4 to 7.
    auto put = [&expected](int at, std::uint32_t value, int size) {
      for (int i = 0; i < size; ++i) expected[at + i] = static_cast<std::uint8_t>(value >> 8 * i);
    };
    put(0, 1, 2);
    put(2, c.channels, 2);
    put(4, c.rate, 4);
    put(8, c.avgBytes, 4);
    put(12, c.blockAlign, 2);
    // The last two bytes, cbSize, are not written here and keep the zero from the initialiser.
    put(14, 16, 2);
    EXPECT_EQ(std::memcmp(fake.log().inputFormat, expected, sizeof expected), 0);
    EXPECT_EQ(fake.log().bitrate, c.bitrate);
    // The output format does not follow the input: the 8000 Hz mono case also has to ask for 44100
    // Hz and two channels.
    EXPECT_EQ(fake.log().sampleRate, 44100u);
    EXPECT_EQ(fake.log().channels, 2u);
    EXPECT_EQ(fake.log().flags, 0u);
  }
  EXPECT_TRUE(messages.Entries().empty());
}

TEST_F(WmaAdapter, PassesTheCallersBytesAndFlushesOnClose) {
  FakeWma fake("recorder");
  // The last letter before the extension lies above U+FFFF, so it takes a surrogate pair in
  // UTF-16, while the accented letters take one unit each.
  const std::string path = dir / "ünï 𝄞.wma";
  {
    WavToWma adapter(fake.dir());
    ASSERT_EQ(adapter.Open(path, 44100, 2, 96000), 16384);
    EXPECT_TRUE(adapter.EncodeChunk(samples.data(), 0));  // does not reach the writer
    EXPECT_TRUE(adapter.EncodeChunk(samples.data(), 16384));
    EXPECT_EQ(fake.log().lastWriteData, samples.data());  // no copy
    // Seven bytes are not a whole number of 4-byte stereo frames; the count must still arrive
    // unrounded.
    EXPECT_TRUE(adapter.EncodeChunk(samples.data(), 7));
    EXPECT_TRUE(adapter.Close());
    EXPECT_TRUE(adapter.Close());  // no writer left: nothing to do
  }
  // Three EncodeChunk calls leave two writes, since the empty one is dropped. Two Close calls and
  // the destructor leave a single flush and release.
  EXPECT_EQ(fake.calls(), "create,input,output,write,write,flush,release");
  ASSERT_EQ(fake.log().writeCalls, 2u);
  EXPECT_EQ(fake.log().writeBytes[0], 16384u);
  EXPECT_EQ(fake.log().writeBytes[1], 7u);
  const std::string folder = dir.path().string();  // plain ASCII
  EXPECT_EQ(fake.path(),
            std::u16string(folder.begin(), folder.end()) + u"/\u00FCn\u00EF \U0001D11E.wma");
  EXPECT_EQ(fake.log().wrongWriterCalls, 0u);
  EXPECT_TRUE(messages.Entries().empty());
}

TEST(WmaPath, BytesThatAreNotUtf8TravelAsEscapes) {
  // A byte that is not part of valid UTF-8 becomes the unit 0xDC00 plus its value, so 0xFF turns
  // into 0xDCFF. In the last row the complete euro sign decodes normally, and only the two bytes
  // of the cut-short sequence after it are escaped.
  const std::pair<std::string, std::u16string> cases[] = {
      {"/x/\xFF.wma", u"/x/\xDCFF.wma"},
      {"\xC3", u"\xDCC3"},                                // cut short
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                      // overlong "/"
      {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},  // above U+10FFFF
      {"\xE2\x82\xAC\xE2\x82", u"\u20AC\xDCE2\xDC82"},
  };
  for (const auto& [bytes, utf16] : cases) EXPECT_EQ(PathToUtf16(bytes), utf16) << bytes;
}

TEST_F(WmaAdapter, RefusedOpenReleasesTheWriterAndSaysWhy) {
  struct Case {
    const char* variant;
    const char* message;
    const char* calls;
  };
  // A failed create leaves no writer to release. The later failures must release the one that was
  // made, without a flush.
  const Case cases[] = {
      {"fail-create", "Failed to Create Audio Writer", "create"},
      {"fail-input", "Failed to Set Input Format", "create,input,release"},
      {"fail-output", "Failed to Set Output Format", "create,input,output,release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    messages.Clear();
    FakeWma fake(c.variant);
    {
      WavToWma adapter(fake.dir());
      EXPECT_EQ(adapter.Open(dir / "a.wma", 44100, 2, 96000), -1);
    }  // destruction touches no writer
    EXPECT_EQ(messages.Entries(), std::vector{Wma(c.message)});
    EXPECT_EQ(fake.calls(), c.calls);
  }
}

TEST_F(WmaAdapter, FailedWriteOrFlushIsSilentAndTheWriterIsReleasedOnce) {
  {
    FakeWma fake("fail-write");
    {
      WavToWma adapter(fake.dir());
      ASSERT_EQ(adapter.Open(dir / "a.wma", 44100, 2, 96000), 16384);
      EXPECT_FALSE(adapter.EncodeChunk(samples.data(), 16384));
      // The failed write does not carry over to Close, whose result here follows from the flush
      // that succeeds.
      EXPECT_TRUE(adapter.Close());
    }
    EXPECT_EQ(fake.calls(), "create,input,output,write,flush,release");
  }
  {
    FakeWma fake("fail-flush");
    {
      WavToWma adapter(fake.dir());
      ASSERT_EQ(adapter.Open(dir / "a.wma", 44100, 2, 96000), 16384);
      // A failed flush leaves the writer in place, which is why the destructor still finds one to
      // flush and release.
      EXPECT_FALSE(adapter.Close());
    }  // destruction flushes once more, then releases
    EXPECT_EQ(fake.calls(), "create,input,output,flush,flush,release");
  }
  {
    FakeWma fake("recorder");
    {
      WavToWma adapter(fake.dir());
      ASSERT_EQ(adapter.Open(dir / "a.wma", 44100, 2, 96000), 16384);
      ASSERT_TRUE(adapter.EncodeChunk(samples.data(), 16384));
    }  // never closed
    EXPECT_EQ(fake.calls(), "create,input,output,write,flush,release");
  }
  EXPECT_TRUE(messages.Entries().empty());
}

using test::NullObserver;

// The worker's WMA path: short data gets no silence, and 8-bit input whose data chunk claims
// more than the file holds ends with the bytes that exist.
TEST_F(WmaAdapter, WorkerFeedsExactlyTheSamplesThatExist) {
  struct Case {
    const char* name;
    unsigned bits, channels;
    std::vector<std::uint8_t> data;
    std::uint32_t declared;
    std::uint64_t bytesToWriter;
    std::uint16_t inputChannels;
  };
  const std::vector<std::uint8_t> tone16 = test::LittleEndianBytes(test::Tone16(440, 8000, 2, 100));
  // The stereo tone is 100 frames of 4 bytes, hence 400. The 9000 bytes of 8-bit data widen to
  // 18000, whatever the declared 20000. The six-channel data is 1200 / 12 = 100 frames, mixed down
  // to 2 bytes each, hence 200.
  const Case cases[] = {
      {"short 16-bit stereo", 16, 2, tone16, static_cast<std::uint32_t>(tone16.size()), 400, 2},
      {"8-bit, data claims more", 8, 1, std::vector<std::uint8_t>(9000, 128), 20000, 18000, 1},
      {"six channels mixed to one", 16, 6, std::vector<std::uint8_t>(1200, 0), 1200, 200, 1},
  };
  FakeWma fake("recorder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake serves all three cases, so totals and calls from the case before must be dropped
    // first.
    fake.reset();
    test::RiffBuilder()
        .Preamble()
        .Fmt(1, static_cast<std::uint16_t>(c.channels), 8000, static_cast<std::uint16_t>(c.bits))
        .Data(c.data, c.declared)
        .Save(dir / "in.wav");
    NullObserver observer;
    TConvertThread worker(true, observer);
    worker.InputPaths = {dir / "in.wav"};
    worker.Settings.OutputFormat = AudioFormat::WMA;
    // Zero is not passed on as it stands: the writer has to receive 48000, as checked below.
    worker.Settings.WMABitrate = 0;
    worker.LibraryDir = fake.dir();
    worker.Resume();
    // The log may be read only after this, because the worker fills it from its own thread.
    worker.WaitFor();
    EXPECT_EQ(fake.log().totalBytes, c.bytesToWriter);
    // Offset 2 is the low byte of the channel count, which is enough for counts this small.
    EXPECT_EQ(fake.log().inputFormat[2], c.inputChannels);
    EXPECT_EQ(fake.log().bitrate, 48000u);
    EXPECT_EQ(fake.path(), PathToUtf16(dir / "in.wma"));
    // "flush,release" is 13 characters long. Only the end of the call list is compared, so the
    // number of writes before it stays open.
    EXPECT_EQ(fake.calls().substr(fake.calls().size() - 13), "flush,release");
  }
  EXPECT_TRUE(messages.Entries().empty());
}

// The real library: a rate it does not take is refused before the output is touched, and the
// message says that the rate is why.
TEST_F(WmaAdapter, UnsupportedRateIsNamedAndTheExistingOutputKept) {
  // One step outside each end of the accepted range, 1000 to 768000 Hz.
  for (std::uint32_t rate : {999u, 768001u}) {
    SCOPED_TRACE(rate);
    messages.Clear();
    const std::string path = dir / "a.wma";
    // The temporary stream is destroyed at the end of this statement, so the old content is on
    // file before the adapter gets the path.
    std::ofstream(path, std::ios::binary) << "old\n";
    {
      WavToWma adapter;
      EXPECT_EQ(adapter.Open(path, rate, 1, 96000), -1);
    }
    EXPECT_EQ(messages.Entries(),
              std::vector{Wma("Failed to Set Input Format\nThe sample rate of " +
                              std::to_string(rate) + " Hz is not supported (1000 to 768000 Hz).")});
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old\n");
  }
}

// The real library on a device that is always full: the writes fail, quietly.
TEST_F(WmaAdapter, FullDiskFailsTheChunkWithoutAMessage) {
  WavToWma adapter;  // the real wmaudsdk.so beside this executable
  // Opening the device succeeds; only writing to it reports that no space is left.
  ASSERT_EQ(adapter.Open("/dev/full", 44100, 2, 96000), 16384);
  // The first chunks may be accepted before a write reaches the device, so the test loops until
  // one fails. The limit of 1000 chunks, about 16 MB, keeps it from running forever if none does.
  int chunks = 0;
  while (chunks < 1000 && adapter.EncodeChunk(samples.data(), 16384)) ++chunks;
  EXPECT_LT(chunks, 1000);
  EXPECT_FALSE(adapter.EncodeChunk(samples.data(), 16384));  // stays failed
  EXPECT_FALSE(adapter.Close());
  EXPECT_TRUE(messages.Entries().empty());
}

}  // namespace
}  // namespace sonnetrix
