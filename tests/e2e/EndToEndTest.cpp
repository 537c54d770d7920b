// The worker with the real lame_enc.so (beside this executable), decoded back with FFmpeg.
#include <gtest/gtest.h>

#include <cmath>

#include "conversion/ConvertThread.h"
#include "platform/Messages.h"
#include "support/Decode.h"
#include "support/NullObserver.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

using test::NullObserver;

// Time from the first to the last 5 ms window that carries the tone (RMS well above silence).
double SoundingSeconds(const std::vector<float>& samples, int rate) {
  const std::size_t window = rate / 200;
  std::ptrdiff_t first = -1, last = -1;
  for (std::size_t w = 0; (w + 1) * window <= samples.size(); ++w) {
    std::vector<float> part(samples.begin() + w * window, samples.begin() + (w + 1) * window);
    if (test::Rms(part) > 0.1) {
      if (first < 0) first = static_cast<std::ptrdiff_t>(w);
      last = static_cast<std::ptrdiff_t>(w);
    }
  }
  return first < 0 ? 0.0 : double(last - first + 1) * window / rate;
}

struct Case {
  const char* name;
  std::uint32_t rate;
  unsigned channels, bits;
  double seconds, tone;
  int position;  // MP3Bitrate
  int kbps;      // expected frame bit rate
  int outChannels;
  double silence;  // seconds of silence the worker appends (two chunks for short data)
};

TEST(EndToEnd, WavToMp3DecodesBackToTheSameTone) {
  const Case cases[] = {
      {"44.1 kHz stereo 16-bit", 44100, 2, 16, 2.0, 1000, 3, 128, 2, 0},
      {"22.05 kHz mono 8-bit", 22050, 1, 8, 2.0, 440, 3, 128, 1, 0},
      {"11025 Hz capped to 64", 11025, 1, 16, 3.0, 700, 5, 64, 1, 0},
      {"six channels mixed to mono", 48000, 6, 16, 1.5, 1500, 4, 192, 1, 0},
      {"short file gets silence", 44100, 2, 16, 0.1, 2000, 6, 320, 2, 2 * 1152 / 44100.0},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingMessages messages;
    ScopedMessageService scoped(messages);
    const std::string wav = dir / "in.wav";
    test::WriteToneWav(wav, c.rate, c.channels, c.bits, c.seconds, c.tone);

    NullObserver observer;
    TConvertThread worker(true, observer);
    worker.InputPaths = {wav};
    worker.Settings.MP3Bitrate = c.position;
    worker.Resume();
    worker.WaitFor();
    ASSERT_TRUE(messages.Entries().empty());

    const test::DecodedAudio mp3 = test::DecodeFile(dir / "in.mp3");
    ASSERT_TRUE(mp3.ok) << mp3.error;
    EXPECT_EQ(mp3.container, "mp3");
    EXPECT_EQ(mp3.codec, "mp3");
    EXPECT_EQ(mp3.sampleRate, static_cast<int>(c.rate));
    EXPECT_EQ(mp3.channels, c.outChannels);
    EXPECT_EQ(mp3.mp3FrameBitrates, std::vector<int>{c.kbps});

    // The sound itself lasts as long as the source, to within one frame; the file as a whole
    // adds the appended silence, the encoder's start-up delay and the last frames' padding.
    const double frame = (c.rate >= 32000 ? 1152.0 : 576.0) / c.rate;
    EXPECT_NEAR(SoundingSeconds(mp3.planes[0], mp3.sampleRate), c.seconds, frame);
    const double delay = 1105.0 / c.rate;
    EXPECT_GE(mp3.decodedSeconds(), c.seconds + c.silence);
    EXPECT_LE(mp3.decodedSeconds(), c.seconds + c.silence + delay + 3 * frame);

    for (int ch = 0; ch < mp3.channels; ++ch) {
      EXPECT_NEAR(test::DominantFrequency(mp3.planes[ch], mp3.sampleRate), c.tone, 3.0);
    }
    // Level: the fixture's tone is at half scale (RMS 0.354); a lossy copy stays within 1.5 dB.
    std::vector<float> middle(mp3.planes[0].begin() + mp3.frames() / 4,
                              mp3.planes[0].begin() + mp3.frames() / 2);
    EXPECT_NEAR(20 * std::log10(test::Rms(middle) / 0.3536), 0.0, 1.5);
  }
}

}  // namespace
}  // namespace sonnetrix
