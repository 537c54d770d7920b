// WMA output for real: the worker with the real wmaudsdk.so (beside this executable), the writer
// driven directly, and every result decoded back with FFmpeg.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "conversion/ConvertThread.h"
#include "encoders/Wavtowma.h"
#include "platform/Messages.h"
#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/FakeLibraries.h"
#include "support/NullObserver.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

using test::NullObserver;

// Sizes of the audio packets, as ffprobe lists them.
std::vector<std::uint64_t> PacketSizes(const std::string& path) {
  std::istringstream listed(test::Shell("ffprobe -v error -select_streams a -show_entries "
                                        "packet=size -of csv=p=0 " +
                                        test::Quote(path))
                                .output);
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t size = 0; listed >> size;) sizes.push_back(size);
  return sizes;
}

// Bit rate of the encoded audio itself (the packets' bytes, without the container's padding) over
// `seconds`.
double PacketBitRate(const std::string& path, double seconds) {
  std::uint64_t bytes = 0;
  for (std::uint64_t size : PacketSizes(path)) bytes += size;
  return double(bytes) * 8 / seconds;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The count of data packets that the ASF Data Object declares (GStreamer's demuxer refuses a file
// without one); -1 when there is no Data Object.
std::int64_t AsfDataPackets(const std::string& path) {
  static const unsigned char kDataObject[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  const std::string bytes = ReadBytes(path);
  const std::size_t at =
      bytes.find(std::string(reinterpret_cast<const char*>(kDataObject), sizeof kDataObject));
  if (at == std::string::npos || bytes.size() < at + 48) return -1;
  std::uint64_t count = 0;  // GUID, object size, file GUID, then the count, little-endian
  for (int i = 7; i >= 0; --i) count = count << 8 | static_cast<unsigned char>(bytes[at + 40 + i]);
  return static_cast<std::int64_t>(count);
}

// Converts `wav` with the worker; returns what was decoded from the WMA file beside it.
test::DecodedAudio ConvertToWma(const std::string& wav, int wmaBitrate) {
  RecordingMessages messages;
  ScopedMessageService scoped(messages);
  NullObserver observer;
  TConvertThread worker(true, observer);
  worker.InputPaths = {wav};
  worker.Settings.OutputFormat = AudioFormat::WMA;
  worker.Settings.WMABitrate = wmaBitrate;
  worker.Resume();
  worker.WaitFor();
  EXPECT_TRUE(messages.Entries().empty());
  std::filesystem::path out(wav);
  return test::DecodeFile(out.replace_extension(".wma").string());
}

void ExpectTone(const test::DecodedAudio& wma, double seconds, double tone) {
  ASSERT_TRUE(wma.ok) << wma.error;
  EXPECT_EQ(wma.container, "asf");
  EXPECT_EQ(wma.codec, "wmav2");
  EXPECT_EQ(wma.sampleRate, 44100);
  ASSERT_EQ(wma.channels, 2);
  EXPECT_NEAR(wma.decodedSeconds(), seconds, 0.1);
  EXPECT_NEAR(wma.containerDuration, seconds, 0.1);
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_NEAR(test::DominantFrequency(wma.planes[ch], wma.sampleRate), tone, 3.0) << ch;
  }
}

TEST(WmaEndToEnd, EveryBitRateDecodesBackToTheTone) {
  test::TempDir dir;
  const int rates[] = {48000, 64000, 80000, 96000, 128000, 160000};
  for (int position = 0; position < 6; ++position) {
    SCOPED_TRACE(rates[position]);
    const std::string wav = dir / ("in" + std::to_string(position) + ".wav");
    test::WriteToneWav(wav, 44100, 2, 16, 2.0, 1000);
    const test::DecodedAudio wma = ConvertToWma(wav, position);
    ExpectTone(wma, 2.0, 1000);
    EXPECT_NEAR(double(wma.bitRate), rates[position], 0.25 * rates[position]);
    const std::string file = dir / ("in" + std::to_string(position) + ".wma");
    EXPECT_NEAR(PacketBitRate(file, wma.containerDuration), rates[position],
                0.25 * rates[position]);
  }
}

// One channel is copied to both at its own level, as the other formats keep it; two stay as they
// are.
TEST(WmaEndToEnd, SourcesKeepTheirLevel) {
  struct Case {
    std::uint32_t rate;
    unsigned channels;
  };
  const Case cases[] = {{44100, 1}, {22050, 1}, {44100, 2}};
  const double expected = 20 * std::log10(0.5 / std::sqrt(2.0));  // the fixture's tone, in dBFS
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channel(s) at " + std::to_string(c.rate));
    const std::string wav = dir / "in.wav";
    test::WriteToneWav(wav, c.rate, c.channels, 16, 2.0, 1000);
    const test::DecodedAudio wma = ConvertToWma(wav, 4);
    ExpectTone(wma, 2.0, 1000);
    for (int ch = 0; ch < 2; ++ch) {
      // The middle second: clear of the encoder's delay and the padded end.
      const auto& plane = wma.planes[ch];
      const std::vector<float> middle(plane.begin() + 22050, plane.begin() + 66150);
      EXPECT_NEAR(20 * std::log10(test::Rms(middle)), expected, 0.5) << ch;
    }
  }
}

TEST(WmaEndToEnd, OtherRatesChannelsAndDepthsBecome44100Stereo) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    unsigned channels, bits;
    double tone;
  };
  const Case cases[] = {
      {"mono 22.05 kHz 16-bit", 22050, 1, 16, 440},
      {"mono 22.05 kHz 8-bit", 22050, 1, 8, 700},
      {"stereo 48 kHz 8-bit", 48000, 2, 8, 1500},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = dir / "in.wav";
    test::WriteToneWav(wav, c.rate, c.channels, c.bits, 1.5, c.tone);
    ExpectTone(ConvertToWma(wav, 3), 1.5, c.tone);
  }
}

// The writer driven directly, without the adapter.
class WmaWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    create_ = library_.Function<WMAUDIOCREATEWRITER>("WMAudioCreateWriter");
    ASSERT_NE(create_, nullptr);
  }
  static WMA_WAVEFORMATEX Pcm(std::uint32_t rate, std::uint16_t channels) {
    WMA_WAVEFORMATEX format{};
    format.wFormatTag = WMA_WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.nBlockAlign = static_cast<std::uint16_t>(2 * channels);
    format.nAvgBytesPerSec = format.nBlockAlign * rate;
    format.wBitsPerSample = 16;
    return format;
  }
  IWMAudioWriter* Create(const std::string& path, std::uint16_t channels = 2,
                         std::uint32_t rate = 44100) {
    IWMAudioWriter* writer = nullptr;
    if (WMA_FAILED(create_(PathToUtf16(path).c_str(), &writer))) return nullptr;
    const WMA_WAVEFORMATEX format = Pcm(rate, channels);
    EXPECT_EQ(writer->lpVtbl->SetInputFormat(writer, &format), WMA_S_OK);
    EXPECT_EQ(writer->lpVtbl->SetOutputFormat(writer, 96000, 44100, 2, 0), WMA_S_OK);
    return writer;
  }

  test::TempDir dir;
  std::vector<std::uint8_t> pcm =
      test::LittleEndianBytes(test::Tone16(1000, 44100, 2, 44100));  // one second
  WMAUDIOCREATEWRITER create_ = nullptr;

 private:
  test::LoadedLibrary library_{test::BuiltLibraryPath("wmaudsdk.so")};
};

TEST_F(WmaWriter, WritesSplitInsideSampleFramesGiveTheSameSound) {
  IWMAudioWriter* whole = Create(dir / "whole.wma");
  IWMAudioWriter* split = Create(dir / "split.wma");
  ASSERT_TRUE(whole && split);
  EXPECT_EQ(whole->lpVtbl->WriteSamples(whole, pcm.data(), pcm.size()), WMA_S_OK);
  for (std::size_t at = 0, step = 1; at < pcm.size(); at += step, step = step % 7 + 1) {
    const auto n = static_cast<std::uint32_t>(std::min(step, pcm.size() - at));
    ASSERT_EQ(split->lpVtbl->WriteSamples(split, pcm.data() + at, n), WMA_S_OK) << at;
  }
  for (IWMAudioWriter* w : {whole, split}) {
    EXPECT_EQ(w->lpVtbl->Flush(w), WMA_S_OK);
    EXPECT_EQ(w->lpVtbl->Flush(w), WMA_S_OK);  // a second flush does nothing
    EXPECT_EQ(w->lpVtbl->WriteSamples(w, pcm.data(), 4), WMA_E_UNEXPECTED);
    EXPECT_EQ(w->lpVtbl->Release(w), 0);
  }
  const test::DecodedAudio a = test::DecodeFile(dir / "whole.wma");
  const test::DecodedAudio b = test::DecodeFile(dir / "split.wma");
  ExpectTone(a, 1.0, 1000);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(a.planes, b.planes);
}

// The input rates at both ends of the accepted range are resampled like any other.
TEST_F(WmaWriter, AcceptsTheLowestAndHighestInputRates) {
  struct Case {
    std::uint32_t rate;
    double tone;
  };
  for (const Case& c : {Case{1000, 200}, Case{768000, 1000}}) {
    SCOPED_TRACE(c.rate);
    IWMAudioWriter* writer = Create(dir / "edge.wma", 2, c.rate);
    ASSERT_NE(writer, nullptr);
    const std::vector<std::uint8_t> second =
        test::LittleEndianBytes(test::Tone16(c.tone, c.rate, 2, c.rate));
    EXPECT_EQ(writer->lpVtbl->WriteSamples(writer, second.data(), second.size()), WMA_S_OK);
    EXPECT_EQ(writer->lpVtbl->Flush(writer), WMA_S_OK);
    EXPECT_EQ(writer->lpVtbl->Release(writer), 0);
    ExpectTone(test::DecodeFile(dir / "edge.wma"), 1.0, c.tone);
  }
}

// Less than one encoder frame (2048 samples) of input: the flush pads it to a whole frame rather
// than dropping it, and the decoder's silent first frame is not taken from it, so the file holds
// the sound, from its first sample on. Every file's head and tail depend on the same two rules.
TEST_F(WmaWriter, InputShorterThanOneFrameIsKept) {
  constexpr std::size_t kFrames = 1000;
  const std::vector<std::uint8_t> shortPcm =
      test::LittleEndianBytes(test::Tone16(1000, 44100, 2, kFrames));
  IWMAudioWriter* writer = Create(dir / "short.wma");
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->lpVtbl->WriteSamples(writer, shortPcm.data(), shortPcm.size()), WMA_S_OK);
  EXPECT_EQ(writer->lpVtbl->Flush(writer), WMA_S_OK);
  EXPECT_EQ(writer->lpVtbl->Release(writer), 0);
  const test::DecodedAudio wma = test::DecodeFile(dir / "short.wma");
  ASSERT_TRUE(wma.ok) << wma.error;
  EXPECT_EQ(wma.codec, "wmav2");
  ASSERT_EQ(wma.channels, 2);
  ASSERT_GE(wma.frames(), kFrames);
  // The tone's energy (amplitude 0.5: 0.125 per sample) in the first 1000 samples, give or take
  // the codec's loss.
  for (const auto& plane : wma.planes) {
    double head = 0;
    for (std::size_t i = 0; i < kFrames; ++i) head += plane[i] * plane[i];
    EXPECT_NEAR(head, 0.125 * kFrames, 0.5 * 0.125 * kFrames);
  }
}

TEST_F(WmaWriter, ReleaseWithoutFlushLeavesAPlayableFile) {
  IWMAudioWriter* writer = Create(dir / "a.wma");
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->lpVtbl->AddRef(writer), 2);
  EXPECT_EQ(writer->lpVtbl->WriteSamples(writer, pcm.data(), pcm.size()), WMA_S_OK);
  EXPECT_EQ(writer->lpVtbl->Release(writer), 1);
  EXPECT_EQ(writer->lpVtbl->Release(writer), 0);
  ExpectTone(test::DecodeFile(dir / "a.wma"), 1.0, 1000);
}

TEST_F(WmaWriter, RefusesWhatItCannotDo) {
  std::ofstream(dir / "file") << "x";
  IWMAudioWriter* writer = nullptr;
  EXPECT_EQ(create_(PathToUtf16(dir / "file/a.wma").c_str(), &writer), WMA_E_CANNOT_CREATE);
  EXPECT_EQ(writer, nullptr);
  EXPECT_EQ(create_(u"", &writer), WMA_E_INVALIDARG);
  EXPECT_EQ(create_(u"/tmp/\xD800x", &writer), WMA_E_INVALIDARG);  // a lone high surrogate
  EXPECT_EQ(create_(nullptr, &writer), WMA_E_POINTER);

  ASSERT_EQ(create_(PathToUtf16(dir / "b.wma").c_str(), &writer), WMA_S_OK);
  EXPECT_EQ(writer->lpVtbl->WriteSamples(writer, pcm.data(), 4), WMA_E_UNEXPECTED);
  EXPECT_EQ(writer->lpVtbl->Flush(writer), WMA_E_UNEXPECTED);
  EXPECT_EQ(writer->lpVtbl->Reserved3(writer), WMA_E_NOTIMPL);
  WMA_WAVEFORMATEX format{1, 2, 44100, 176400, 4, 8, 0};  // 8 bits: not this interface's input
  EXPECT_EQ(writer->lpVtbl->SetInputFormat(writer, &format), WMA_E_INVALIDARG);
  format = {1, 2, 44100, 176400, 3, 16, 0};  // block align does not match the channels
  EXPECT_EQ(writer->lpVtbl->SetInputFormat(writer, &format), WMA_E_INVALIDARG);
  for (std::uint32_t rate : {1u, 999u, 768001u, 3000000000u}) {  // beyond faithful resampling
    format = {1, 2, rate, rate * 4, 4, 16, 0};
    EXPECT_EQ(writer->lpVtbl->SetInputFormat(writer, &format), WMA_E_UNSUPPORTED_RATE) << rate;
  }
  format = {1, 2, 44100, 176400, 4, 16, 0};
  EXPECT_EQ(writer->lpVtbl->SetInputFormat(writer, &format), WMA_S_OK);
  EXPECT_EQ(writer->lpVtbl->SetOutputFormat(writer, 96000, 44100, 2, 1), WMA_E_INVALIDARG);
  EXPECT_EQ(writer->lpVtbl->SetOutputFormat(writer, 96000, 44100, 3, 0), WMA_E_INVALIDARG);
  // WMA v2 stops at 48 kHz: the encoder's refusal fails the writer for good.
  EXPECT_LT(writer->lpVtbl->SetOutputFormat(writer, 96000, 96000, 2, 0), 0);
  EXPECT_LT(writer->lpVtbl->WriteSamples(writer, pcm.data(), 4), 0);
  EXPECT_EQ(writer->lpVtbl->Release(writer), 0);
}

// A writer whose formats are refused (or never given) has destroyed nothing: an existing file keeps
// its bytes and a new name is not left behind as an empty file. Once accepted, the output replaces
// the old file whole.
TEST_F(WmaWriter, RefusedFormatsLeaveTheOutputAsItWas) {
  struct Case {
    const char* name;
    std::uint32_t inputRate, outputRate;  // 0: that format is not given
    WMA_RESULT refusal;                   // of the input format, else of the output format
  };
  const Case cases[] = {
      {"input rate too low", 999, 44100, WMA_E_UNSUPPORTED_RATE},
      {"input rate too high", 768001, 44100, WMA_E_UNSUPPORTED_RATE},
      {"output rate beyond the encoder", 44100, 96000, WMA_E_INVALIDARG},
      {"no formats given", 0, 0, WMA_S_OK},
  };
  const std::string old(100000, 'x');  // far longer than the WMA file that replaces it below
  for (const Case& c : cases) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (existing ? ", existing file" : ", new name"));
      const std::string path = dir / "out.wma";
      std::filesystem::remove(path);
      if (existing) std::ofstream(path, std::ios::binary) << old;
      IWMAudioWriter* writer = nullptr;
      ASSERT_EQ(create_(PathToUtf16(path).c_str(), &writer), WMA_S_OK);
      if (c.inputRate) {
        const WMA_WAVEFORMATEX format = Pcm(c.inputRate, 2);
        const WMA_RESULT input = writer->lpVtbl->SetInputFormat(writer, &format);
        if (c.refusal == WMA_E_UNSUPPORTED_RATE) {
          EXPECT_EQ(input, WMA_E_UNSUPPORTED_RATE);
        } else {
          EXPECT_EQ(input, WMA_S_OK);
          EXPECT_EQ(writer->lpVtbl->SetOutputFormat(writer, 96000, c.outputRate, 2, 0), c.refusal);
        }
      }
      EXPECT_EQ(writer->lpVtbl->Release(writer), 0);
      if (existing) {
        EXPECT_EQ(ReadBytes(path), old);
      } else {
        EXPECT_FALSE(std::filesystem::exists(path));
      }
    }
  }
  IWMAudioWriter* writer = Create(dir / "out.wma");
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->lpVtbl->WriteSamples(writer, pcm.data(), pcm.size()), WMA_S_OK);
  EXPECT_EQ(writer->lpVtbl->Flush(writer), WMA_S_OK);
  writer->lpVtbl->Release(writer);
  EXPECT_LT(std::filesystem::file_size(dir / "out.wma"), old.size() / 2);
  EXPECT_EQ(ReadBytes(dir / "out.wma").find("xxxx"), std::string::npos);
  ExpectTone(test::DecodeFile(dir / "out.wma"), 1.0, 1000);
}

// No sound at all, or too little to come out of the resampler as one sample: the file still holds
// a data packet (of silence) that every demuxer accepts and decodes.
TEST_F(WmaWriter, NoSoundStillGivesAPlayableFile) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
  };
  const Case cases[] = {
      {"no samples", 44100, 2, 0},
      {"one sample at 768 kHz", 768000, 1, 1},
      {"three samples at 8 kHz", 8000, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "short.wma";
    IWMAudioWriter* writer = Create(path, c.channels, c.rate);
    ASSERT_NE(writer, nullptr);
    const auto samples =
        test::LittleEndianBytes(test::Tone16(1000, c.rate, c.channels, c.frames, 0.01));
    EXPECT_EQ(writer->lpVtbl->WriteSamples(writer, samples.data(),
                                           static_cast<std::uint32_t>(samples.size())),
              WMA_S_OK);
    EXPECT_EQ(writer->lpVtbl->Flush(writer), WMA_S_OK);
    writer->lpVtbl->Release(writer);

    EXPECT_GE(AsfDataPackets(path), 1);
    EXPECT_FALSE(PacketSizes(path).empty());
    const test::DecodedAudio wma = test::DecodeFile(path);
    ASSERT_TRUE(wma.ok) << wma.error;
    EXPECT_EQ(wma.codec, "wmav2");
    EXPECT_EQ(wma.sampleRate, 44100);
    ASSERT_EQ(wma.channels, 2);
    EXPECT_LT(wma.decodedSeconds(), 0.2);
    EXPECT_GT(wma.frames(), 0u);
    if (wma.frames() > 0) {
      EXPECT_LT(test::Rms(wma.planes[0]), 0.01);
    }
  }
}

// A file-size limit (with SIGXFSZ ignored, so the write returns EFBIG instead of killing us).
TEST_F(WmaWriter, FileSizeLimitIsAWriteFault) {
  struct Limit {
    rlimit saved{};
    void (*handler)(int) = nullptr;
    Limit() {
      getrlimit(RLIMIT_FSIZE, &saved);
      handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit low = saved;
      low.rlim_cur = 40000;
      setrlimit(RLIMIT_FSIZE, &low);
    }
    ~Limit() {
      setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, handler);
    }
  };
  WMA_RESULT result = WMA_S_OK;
  {
    Limit limit;
    IWMAudioWriter* writer = Create(dir / "a.wma");
    ASSERT_NE(writer, nullptr);
    for (int i = 0; i < 60 && WMA_SUCCEEDED(result); ++i)
      result = writer->lpVtbl->WriteSamples(writer, pcm.data(), pcm.size());
    if (WMA_SUCCEEDED(result)) result = writer->lpVtbl->Flush(writer);
    // The failure sticks: every later call answers with it.
    const WMA_WAVEFORMATEX format{1, 2, 44100, 176400, 4, 16, 0};
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(writer->lpVtbl->Flush(writer), result);
      EXPECT_EQ(writer->lpVtbl->WriteSamples(writer, pcm.data(), pcm.size()), result);
      EXPECT_EQ(writer->lpVtbl->SetInputFormat(writer, &format), result);
      EXPECT_EQ(writer->lpVtbl->SetOutputFormat(writer, 96000, 44100, 2, 0), result);
    }
    writer->lpVtbl->Release(writer);
  }
  EXPECT_EQ(result, WMA_E_WRITE_FAULT);
  EXPECT_EQ(std::filesystem::file_size(dir / "a.wma"), 40000u);
}

}  // namespace
}  // namespace sonnetrix
