/*
 * Checks ReadWaveInfo on small files assembled with RiffBuilder and written to a temporary
 * directory. A table pairs byte images with either the header fields to expect or the single
 * message of a refusal; two further tests cover paths that must not be opened and a file size too
 * large for its field. Where messages matter, a RecordingMessages is installed through
 * ScopedMessageService before the call and compared as a whole list afterwards, so an extra
 * message fails the test just as a missing one does.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "platform/Messages.h"
#include "support/WavFixture.h"
#include "wave/Waveinf.h"

namespace sonnetrix {
namespace {

using test::RiffBuilder;
using Kind = RecordingMessages::Kind;

// Expected when the chunks cannot be followed to a data chunk: a missing or truncated chunk, or
// something other than the format chunk in first place. kNotPcm is for files whose chunks are
// readable but whose format values are refused.
const RecordingMessages::Entry kNotValid{Kind::Box, "ERROR", "This is not a valid Wave file."};
// The empty caption is a placeholder: FixtureTable fills in ApplicationTitle() for Plain entries
// before it compares.
const RecordingMessages::Entry kNotPcm{Kind::Plain, "", "Not PCM formats!"};

std::vector<std::uint8_t> Zeros(std::size_t n) {
  return std::vector<std::uint8_t>(n, 0);
}

// The file size has no field here because the test derives it from dataSize. The duration is in
// whole seconds, rounded down.
struct Expected {
  std::int32_t channels, sampleRate, bits;
  std::uint32_t dataSize, duration;
};

// An empty accepted marks a row as a refusal, and only then is rejection read; accepted rows leave
// it at its default.
struct Case {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::optional<Expected> accepted;      // fields when accepted
  RecordingMessages::Entry rejection{};  // the one message when rejected
};

// Durations follow from the data size the header declares, not from the bytes present: 80000
// declared with 10 present, at 8000 bytes per second, gives 10. The 3 GiB row gives 3221225472 /
// 176400 = 18260 and would turn negative in a signed 32-bit size.
std::vector<Case> Cases() {
  // 44100 frames of 4 bytes (two channels of two bytes) for ten seconds make 1764000 bytes. With
  // one byte less the division yields 9, which pins truncation rather than rounding.
  const std::uint32_t tenSeconds = 44100 * 4 * 10;
  // The format chunk has to follow the 12 preamble bytes directly, whatever these contain, while
  // other chunks between format and data are skipped. For odd-sized chunks both layouts, with and
  // without the pad byte, must lead to the data chunk. 65535 channels of 8 bits make a frame of
  // 65535 bytes, the most a 16-bit block alignment can hold; 16 bits would need 131070.
  return {
      {"canonical ten seconds",
       RiffBuilder().Preamble().Fmt(1, 2, 44100, 16).Data(Zeros(tenSeconds)).Bytes(),
       Expected{2, 44100, 16, tenSeconds, 10}},
      {"one byte short of ten seconds",
       RiffBuilder().Preamble().Fmt(1, 2, 44100, 16).Data(Zeros(tenSeconds - 1)).Bytes(),
       Expected{2, 44100, 16, tenSeconds - 1, 9}},
      {"8-bit mono one second",
       RiffBuilder().Preamble().Fmt(1, 1, 8000, 8).Data(Zeros(8000)).Bytes(),
       Expected{1, 8000, 8, 8000, 1}},
      {"format chunk of 18 bytes",
       RiffBuilder().Preamble().Fmt(1, 1, 8000, 16, 18).Data(Zeros(32000)).Bytes(),
       Expected{1, 8000, 16, 32000, 2}},
      {"LIST and fact before data",
       RiffBuilder()
           .Preamble()
           .Fmt(1, 2, 22050, 16)
           .Chunk("LIST", Zeros(26))
           .Chunk("fact", Zeros(4))
           .Data(Zeros(88200))
           .Bytes(),
       Expected{2, 22050, 16, 88200, 1}},
      {"odd-sized LIST chunk is padded",
       RiffBuilder()
           .Preamble()
           .Fmt(1, 1, 8000, 8)
           .Chunk("LIST", Zeros(7))
           .Data(Zeros(16000))
           .Bytes(),
       Expected{1, 8000, 8, 16000, 2}},
      // Many writers leave out the pad byte after an odd-sized chunk.
      {"odd-sized LIST chunk without its pad byte",
       RiffBuilder()
           .Preamble()
           .Fmt(1, 1, 8000, 8)
           .Chunk("LIST", Zeros(7), false)
           .Data(Zeros(16000))
           .Bytes(),
       Expected{1, 8000, 8, 16000, 2}},
      {"format chunk of 17 bytes without its pad byte",
       RiffBuilder().Preamble().Fmt(1, 1, 8000, 16, 17).Data(Zeros(16000)).Bytes(),
       Expected{1, 8000, 16, 16000, 1}},
      {"format chunk of 19 bytes with its pad byte",
       RiffBuilder().Preamble().Fmt(1, 1, 8000, 16, 19).U8(0).Data(Zeros(16000)).Bytes(),
       Expected{1, 8000, 16, 16000, 1}},
      {"unpadded odd chunk as the last chunk before data",
       RiffBuilder()
           .Preamble()
           .Fmt(1, 1, 8000, 8)
           .Chunk("fact", Zeros(4))
           .Chunk("note", Zeros(3), false)
           .Data({})
           .Bytes(),
       Expected{1, 8000, 8, 0, 0}},
      {"65535 channels of 8 bits fit the block alignment",
       RiffBuilder().Preamble().Fmt(1, 65535, 8000, 8).Data(Zeros(65535)).Bytes(),
       Expected{65535, 8000, 8, 65535, 0}},
      {"trailing chunk after data",
       RiffBuilder()
           .Preamble()
           .Fmt(1, 1, 8000, 8)
           .Data(Zeros(8000))
           .Chunk("id3 ", Zeros(100))
           .Bytes(),
       Expected{1, 8000, 8, 8000, 1}},
      {"data claims more than the file holds",
       RiffBuilder().Preamble().Fmt(1, 1, 8000, 8).Data(Zeros(10), 80000).Bytes(),
       Expected{1, 8000, 8, 80000, 10}},
      {"no RIFF or WAVE tag",
       RiffBuilder().Raw("JUNKJUNKJUNK").Fmt(1, 1, 8000, 8).Data(Zeros(8000)).Bytes(),
       Expected{1, 8000, 8, 8000, 1}},
      {"extensible 16-bit PCM",
       RiffBuilder().Preamble().FmtExtensible(2, 48000, 16, 1).Data(Zeros(192000)).Bytes(),
       Expected{2, 48000, 16, 192000, 1}},
      {"six channels", RiffBuilder().Preamble().Fmt(1, 6, 48000, 16).Data(Zeros(576000)).Bytes(),
       Expected{6, 48000, 16, 576000, 1}},
      {"3 GiB of data is unsigned",
       RiffBuilder().Preamble().Fmt(1, 2, 44100, 16).Data({}, 3u << 30).Bytes(),
       Expected{2, 44100, 16, 3u << 30, (3u << 30) / 176400}},
      {"JUNK before fmt",
       RiffBuilder()
           .Preamble()
           .Chunk("JUNK", Zeros(28))
           .Fmt(1, 2, 44100, 16)
           .Data(Zeros(4))
           .Bytes(),
       std::nullopt, kNotValid},
      {"24-bit", RiffBuilder().Preamble().Fmt(1, 2, 44100, 24).Data(Zeros(600)).Bytes(),
       std::nullopt, kNotPcm},
      {"extensible 32-bit float",
       RiffBuilder().Preamble().FmtExtensible(2, 44100, 32, 3).Data(Zeros(800)).Bytes(),
       std::nullopt, kNotPcm},
      {"sample rate 0", RiffBuilder().Preamble().Fmt(1, 2, 0, 16).Data(Zeros(8)).Bytes(),
       std::nullopt, kNotPcm},
      {"no channels", RiffBuilder().Preamble().Fmt(1, 0, 8000, 16).Data(Zeros(8)).Bytes(),
       std::nullopt, kNotPcm},
      {"65535 channels of 16 bits: a frame wider than the block alignment",
       RiffBuilder().Preamble().Fmt(1, 65535, 8000, 16).Data(Zeros(8)).Bytes(), std::nullopt,
       kNotPcm},
      {"no data chunk",
       RiffBuilder().Preamble().Fmt(1, 2, 44100, 16).Chunk("LIST", Zeros(10)).Bytes(), std::nullopt,
       kNotValid},
      {"chunk size runs past the end",
       RiffBuilder().Preamble().Fmt(1, 2, 44100, 16).Raw("LIST").U32(0xFFFFFFF0u).Bytes(),
       std::nullopt, kNotValid},
      {"ends inside the format fields", RiffBuilder().Preamble().Raw("fmt ").U32(16).U16(1).Bytes(),
       std::nullopt, kNotValid},
      {"text file", RiffBuilder().Raw("hello\n").Bytes(), std::nullopt, kNotValid},
      {"empty file", {}, std::nullopt, kNotValid},
  };
}

TEST(ReadWaveInfo, FixtureTable) {
  test::TempDir dir;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Every row reuses this path, so the file is truncated on opening; otherwise a short case
    // would keep the tail of a longer one before it.
    const std::string path = dir / "case.wav";
    {
      // The inner scope closes the stream, which flushes the bytes to disk before ReadWaveInfo
      // opens the file.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    }
    // A new recorder for each row keeps messages from carrying over. It is declared before the
    // scoped service so that it outlives the installation that refers to it.
    RecordingMessages messages;
    ScopedMessageService scoped(messages);
    WaveInfo info;
    const bool ok = ReadWaveInfo(path, info);
    if (c.accepted) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run; the EXPECT checks
      // let the loop go on.
      ASSERT_TRUE(ok);
      EXPECT_TRUE(messages.Entries().empty());
      EXPECT_EQ(info.Channels, c.accepted->channels);
      EXPECT_EQ(info.SampleRate, c.accepted->sampleRate);
      EXPECT_EQ(info.BitsPerSample, c.accepted->bits);
      EXPECT_EQ(info.DataSize, c.accepted->dataSize);
      // FileSize is the declared data size plus the 44 bytes of a plain header, not the length on
      // disk: the row with LIST and fact still expects 88200 + 44 = 88244.
      EXPECT_EQ(info.FileSize, c.accepted->dataSize + 44);
      EXPECT_EQ(info.Duration, c.accepted->duration);
    } else {
      EXPECT_FALSE(ok);
      auto expected = c.rejection;
      if (expected.kind == Kind::Plain) expected.caption = ApplicationTitle();
      EXPECT_EQ(messages.Entries(), std::vector{expected});
    }
  }
}

// Only regular files are admitted: a FIFO would block the reader (and could be read only once),
// a device never ends. Each refusal names its file, so that several in a row can be told apart.
TEST(ReadWaveInfo, PathsThatCannotBeOpened) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "folder.wav");
  ASSERT_EQ(mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  for (const std::string& path : {dir / "folder.wav", dir / "missing.wav", dir / "fifo.wav",
                                  std::string("/dev/zero"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    RecordingMessages messages;
    ScopedMessageService scoped(messages);
    // The read runs on its own thread so that a blocked open shows up as a timeout instead of
    // hanging the test. The recorder installed above must therefore also receive messages sent
    // from that thread.
    auto read = std::async(std::launch::async, [&path] {
      WaveInfo info;
      return ReadWaveInfo(path, info);
    });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Blocked on the FIFO: open its other end so the reader (and this test) can finish.
      std::ofstream unblock(dir / "fifo.wav");
      // FAIL returns from the test. Leaving the scope closes the write end first, then the
      // destructor of the future waits for the reader, which would never end had the FIFO not been
      // opened.
      FAIL() << "the reader blocked";
    }
    // Waiting for the result here also ensures that the reader has finished before its messages
    // are examined.
    EXPECT_FALSE(read.get());
    const RecordingMessages::Entry expected{Kind::Plain, ApplicationTitle(),
                                            "Cannot open the file!\n" + path};
    EXPECT_EQ(messages.Entries(), std::vector{expected});
  }
}

// 0xFFFFFFF0 + 44 exceeds 32 bits and would wrap to 28; the largest value is expected instead.
// Only the header claims that size, so the file on disk stays tiny.
TEST(ReadWaveInfo, FileSizeSaturatesInsteadOfWrapping) {
  test::TempDir dir;
  RiffBuilder().Preamble().Fmt(1, 2, 44100, 16).Data({}, 0xFFFFFFF0u).Save(dir / "big.wav");
  WaveInfo info;
  ASSERT_TRUE(ReadWaveInfo(dir / "big.wav", info));
  EXPECT_EQ(info.FileSize, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace sonnetrix
