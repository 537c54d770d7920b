// The second input path: admission, header probing, the mix to mono or stereo, the dither that
// reduces wide samples to 16 bits, and clipping of floating-point samples beyond full scale.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "input/SoundFileSource.h"
#include "platform/Messages.h"
#include "support/TagFixtures.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

using test::FlacFramesStart;

using test::RiffBuilder;
using Kind = RecordingMessages::Kind;

// At this rate a 1000 Hz tone fits a whole number of cycles into each second, which the amplitude
// measurement below relies on.
constexpr std::uint32_t kRate = 44100;

// Amplitude of the `frequency` component of `samples` (full scale 1).
double ToneAmplitude(const std::vector<double>& samples, double frequency, int rate) {
  // Correlates the samples with a rotating unit phasor, one bin of a Fourier transform. A real
  // sine of amplitude A puts A/2 at the positive frequency and A/2 at the negative one, so the
  // mean is doubled to give A back. The result is exact only over whole cycles, such as 1000 Hz
  // over 4 s; a partial cycle leaks other components in. `samples` must not be empty, since the
  // sum is divided by its size.
  std::complex<double> sum;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    sum += samples[n] * std::polar(1.0, -2 * std::numbers::pi * frequency * double(n) / rate);
  }
  return 2 * std::abs(sum) / double(samples.size());
}

// Packs each value as three bytes, lowest first, the order WAV uses. 0.25 becomes 2097152, or
// 0x200000, and is written as 00 00 20. Values must stay below 1.0: exactly 1.0 gives 0x800000,
// which reads back as negative full scale.
std::vector<std::uint8_t> Samples24(const std::vector<double>& values) {
  std::vector<std::uint8_t> bytes;
  for (double v : values) {
    const auto s = static_cast<std::int32_t>(std::lround(v * 8388608.0));
    for (int b = 0; b < 3; ++b) bytes.push_back(static_cast<std::uint8_t>(s >> (8 * b)));
  }
  return bytes;
}

// Copies each float in the host's own byte order, which matches WAV on a little-endian machine.
// Nothing is limited to the range -1 to 1, so a caller can write samples beyond full scale.
std::vector<std::uint8_t> SamplesFloat(const std::vector<double>& values) {
  std::vector<std::uint8_t> bytes;
  for (double v : values) {
    const float f = static_cast<float>(v);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
    bytes.insert(bytes.end(), p, p + 4);
  }
  return bytes;
}

// The phase starts at zero and is worked out afresh from n for each sample, so no rounding error
// builds up over a long tone. `amplitude` may exceed 1 when the result goes to SamplesFloat.
std::vector<double> Sine(double frequency, double amplitude, std::size_t frames) {
  std::vector<double> v(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    v[n] = amplitude * std::sin(2 * std::numbers::pi * frequency * double(n) / kRate);
  }
  return v;
}

// Every frame of `path` through the second path, as 16-bit samples.
std::vector<std::int16_t> ReadAll(const std::string& path, ChannelMix mix = ChannelMix::Mono,
                                  std::uint64_t* clipped = nullptr) {
  SoundFileSource source;
  std::string reason;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so can't
  // be used in a function that returns one.
  EXPECT_EQ(source.Open(path, mix, 7, reason), ProbeFailure::None) << reason;
  // Sized after Open, when the number of output channels is known.
  std::vector<std::int16_t> all, chunk(4096 * source.OutChannels());
  // Read takes and returns frames, not samples, hence the multiplication by OutChannels when
  // copying. The loop ends at the first zero.
  while (std::size_t got = source.Read(chunk.data(), 4096)) {
    all.insert(all.end(), chunk.begin(), chunk.begin() + got * source.OutChannels());
  }
  // A zero from Read may mean the end or a failure, so Error tells the two apart. Tests that
  // expect a failure part-way use ReadThrough instead.
  EXPECT_EQ(source.Error(), "");
  if (clipped) *clipped = source.Clipped();
  return all;
}

TEST(SoundFileSource, DitherKeepsATinyToneATone) {
  // -100 dBFS is a third of a 16-bit step: rounding alone gives silence, and a square wave where
  // it does not.
  test::TempDir dir;
  const std::string path = dir / "quiet.wav";
  // This comes to 0.00001 of full scale: 0.33 of a 16-bit step, but about 84 steps of the 24-bit
  // source, so the file itself still holds a well-formed sine.
  const double amplitude = std::pow(10.0, -100.0 / 20);
  RiffBuilder()
      .Preamble()
      .Fmt(1, 1, kRate, 24)
      .Data(Samples24(Sine(1000, amplitude, kRate * 4)))
      .Save(path);

  const std::vector<std::int16_t> out = ReadAll(path);
  ASSERT_EQ(out.size(), kRate * 4);
  std::vector<double> values(out.begin(), out.end());
  for (double& v : values) v /= 32768.0;
  // Both sides are on the same scale, since the samples were divided by 32768. The 4 s hold
  // exactly 4000 cycles, so the wideband dither noise averages down and the tone remains.
  const double fundamental = ToneAmplitude(values, 1000, kRate);
  // Half a decibel allows the level to be off by about 6 percent.
  EXPECT_NEAR(20 * std::log10(fundamental / amplitude), 0.0, 0.5);
  // A square wave would carry a third of its fundamental at three times the frequency.
  EXPECT_LT(ToneAmplitude(values, 3000, kRate), fundamental * 0.05);

  // The same file gives the same samples every time.
  EXPECT_EQ(ReadAll(path), out);
}

TEST(SoundFileSource, SixteenBitSourcesPassExactly) {
  test::TempDir dir;
  const std::string path = dir / "plain.aiff";
  const std::string wav = dir / "plain.wav";
  test::WriteToneWav(wav, kRate, 2, 16, 0.5, 440);
  // AIFF normally stores samples high byte first, so the source has to swap them, while the
  // expected values come straight from the WAV.
  ASSERT_EQ(std::system(("sox -q " + wav + " " + path).c_str()), 0);
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // Skips a plain 44-byte WAV header: 12 bytes of RIFF, 24 of the fmt chunk and 8 of the data
  // chunk's header. This holds only while WriteToneWav puts no other chunk before the samples.
  std::vector<std::int16_t> expected((bytes.size() - 44) / 2);
  std::memcpy(expected.data(), bytes.data() + 44, expected.size() * 2);
  EXPECT_EQ(ReadAll(path), expected);
}

TEST(SoundFileSource, WideIntegersAtFullScaleAndOnAStepStayThere) {
  // 24- and 32-bit extremes must not wrap when the dither and the rounding push them past full
  // scale; a value on a 16-bit step stays within one step of it and averages to it.
  struct Case {
    int bits;
    // One 16-bit step is 2^8 units in a 24-bit sample and 2^16 in a 32-bit one, hence the factors
    // 256 and 65536.
    std::int64_t top, bottom, step;  // sample values: full scale up and down, and 1000 steps
  };
  for (const Case& c :
       {Case{24, 0x7FFFFF, -0x800000, 1000 * 256}, Case{32, INT32_MAX, INT32_MIN, 1000 * 65536}}) {
    SCOPED_TRACE(c.bits);
    test::TempDir dir;
    const std::string path = dir / "wide.wav";
    std::vector<std::uint8_t> bytes;
    const int width = c.bits / 8;
    // Lays out three runs of 4000 mono frames: top, bottom, then the value on a step. The index
    // ranges checked below depend on this order.
    for (std::int64_t value : {c.top, c.bottom, c.step}) {
      for (int n = 0; n < 4000; ++n) {
        for (int b = 0; b < width; ++b)
          bytes.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
      }
    }
    RiffBuilder().Preamble().Fmt(1, 1, kRate, c.bits).Data(bytes).Save(path);
    const std::vector<std::int16_t> out = ReadAll(path);
    ASSERT_EQ(out.size(), 12000u);
    // 0x7FFFFF is 32767.996 in 16-bit steps, so the dither can carry it to 32768 or more. A wrap
    // would show up here as a large negative sample, and in the next check as a large positive
    // one.
    EXPECT_GE(*std::min_element(out.begin(), out.begin() + 4000), 32766);
    EXPECT_LE(*std::max_element(out.begin() + 4000, out.begin() + 8000), -32767);
    const auto [low, high] = std::minmax_element(out.begin() + 8000, out.end());
    EXPECT_GE(*low, 999);
    EXPECT_LE(*high, 1001);
    double sum = 0;
    for (auto it = out.begin() + 8000; it != out.end(); ++it) sum += *it;
    // A tolerance this tight catches a constant offset, such as the half step that truncating
    // instead of rounding would add, which the range check above could let through.
    EXPECT_NEAR(sum / 4000, 1000.0, 0.05);
  }
}

// A file of `frames` frames whose every channel holds its own constant: 32-bit float, or 24-bit
// integer (value times 2^23).
std::string ConstantWav(const test::TempDir& dir, const std::string& name, bool isFloat,
                        const std::vector<double>& channels, std::size_t frames) {
  // Interleaves the channels by repeating the whole set once per frame.
  std::vector<double> values;
  for (std::size_t n = 0; n < frames; ++n)
    values.insert(values.end(), channels.begin(), channels.end());
  const std::string path = dir / name;
  // In the fmt chunk, tag 3 means IEEE float and tag 1 integer PCM; the tag, the bit width and the
  // sample packing must change together.
  RiffBuilder()
      .Preamble()
      .Fmt(isFloat ? 3 : 1, static_cast<std::uint16_t>(channels.size()), kRate, isFloat ? 32 : 24)
      .Data(isFloat ? SamplesFloat(values) : Samples24(values))
      .Save(path);
  return path;
}

TEST(SoundFileSource, DitheredReductionIsUnbiasedForFloatAndMixedSources) {
  // The dither averages out: a constant comes out as that constant on average (in 16-bit steps),
  // within a step of it each time, whichever sum or mix led there. Unknown positions mix odd
  // channels left and even right, each side normalised to full scale.
  constexpr double kStep = 1.0 / 32768;
  struct Case {
    const char* name;
    bool isFloat;
    std::vector<double> channels;
    ChannelMix mix;
    std::vector<double> expected;  // per output channel, in steps
  };
  // Two-channel sources keep both channels even under ChannelMix::Mono, so the first two cases
  // expect two values. The wider ones are averaged: (-0.25 + 0.35 - 0.25) / 3 is -0.05, or -1638.4
  // steps, and (500 + 1500 + 1000 + 1000) / 4 is 1000 steps. For stereo, channels 1, 3 and 5 at
  // 0.25 average to 0.25, or 8192 steps, on the left.
  const Case cases[] = {
      {"float between steps", true, {0.3, -0.3}, ChannelMix::Mono, {9830.4, -9830.4}},
      {"float on a step", true, {1000 * kStep, -1000 * kStep}, ChannelMix::Mono, {1000, -1000}},
      {"float mixed to stereo",
       true,
       {0.25, 1000 * kStep, 0.25, 1000 * kStep, 0.25, 1000 * kStep},
       ChannelMix::Stereo,
       {8192, 1000}},
      {"float mixed to stereo, between steps",
       true,
       {0.3, -0.1, 0.3, -0.1, 0.3, -0.1},
       ChannelMix::Stereo,
       {9830.4, -3276.8}},
      {"24-bit mixed to mono", false, {-0.25, 0.35, -0.25}, ChannelMix::Mono, {-0.05 * 32768}},
      {"24-bit mixed to mono on a step",
       false,
       {500 * kStep, 1500 * kStep, 1000 * kStep, 1000 * kStep},
       ChannelMix::Mono,
       {1000}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each sample strays by about a step, so for independent noise the mean of 20000 strays by
    // roughly 1/141 of a step, well inside the 0.05 allowed below.
    constexpr std::size_t kFrames = 20000;
    // The cases share one file name, so each file has to be read before the next case replaces it.
    const std::string path = ConstantWav(dir, "constant.wav", c.isFloat, c.channels, kFrames);
    const std::vector<std::int16_t> out = ReadAll(path, c.mix);
    const std::size_t outs = c.expected.size();
    ASSERT_EQ(out.size(), kFrames * outs);
    for (std::size_t o = 0; o < outs; ++o) {
      SCOPED_TRACE(o);
      double sum = 0, low = 1e9, high = -1e9;
      // Starts at channel o and strides by the channel count, so each output channel is judged by
      // itself.
      for (std::size_t n = o; n < out.size(); n += outs) {
        sum += out[n];
        low = std::min<double>(low, out[n]);
        high = std::max<double>(high, out[n]);
      }
      EXPECT_NEAR(sum / kFrames, c.expected[o], 0.05);
      // For 9830.4 the two bounds allow 9829 to 9832; for a value on a step, such as 1000, they
      // allow 999 to 1001.
      EXPECT_GE(low, std::floor(c.expected[o]) - 1);
      EXPECT_LE(high, std::ceil(c.expected[o]) + 1);
      EXPECT_GT(high, low);  // dithered, not merely rounded
    }
  }
}

TEST(SoundFileSource, FloatBeyondFullScaleIsClippedAndCounted) {
  test::TempDir dir;
  const std::string path = dir / "loud.wav";
  const std::size_t frames = kRate;
  RiffBuilder()
      .Preamble()
      .Fmt(3, 1, kRate, 32)
      .Data(SamplesFloat(Sine(1000, 1.5, frames)))
      .Save(path);
  std::uint64_t clipped = 0;
  const std::vector<std::int16_t> out = ReadAll(path, ChannelMix::Mono, &clipped);
  ASSERT_EQ(out.size(), frames);
  // |1.5 sin| exceeds 1 for 1 - (2/pi) asin(2/3) of the time.
  const double expected = (1 - 2 / std::numbers::pi * std::asin(2.0 / 3)) * double(frames);
  // The share works out at about 0.535, or some 23600 of the 44100 samples. The tolerance of 441
  // leaves room for where the samples fall on the wave and for dither near the limit.
  EXPECT_NEAR(double(clipped), expected, frames * 0.01);
  // The peak of 1.5 is 49152 steps, which would wrap to -16384 in 16 bits. The two limits differ
  // by one because the 16-bit range isn't symmetrical.
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
  EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
}

// Binary mode keeps the bytes unchanged. A file that can't be opened gives an empty string, not an
// error.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so callers can open it at once. Truncation matters where a loop saves a different content
// under the same name.
void Save(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A 16-bit stereo 1 kHz tone of `seconds`, made a FLAC by the flac tool with `options`.
std::string FlacTone(const test::TempDir& dir, const std::string& name, const std::string& options,
                     double seconds) {
  const std::string wav = dir / (name + ".wav"), flac = dir / (name + ".flac");
  test::WriteToneWav(wav, kRate, 2, 16, seconds, 1000);
  // -f lets flac replace an existing output, and -s keeps it quiet. The quotes hold the paths
  // together in the shell.
  EXPECT_EQ(std::system(("flac -s -f " + options + " -o '" + flac + "' '" + wav + "'").c_str()), 0);
  return flac;
}

// Clears STREAMINFO's sample count, as an encoder writing to a pipe leaves it: no length.
void ClearFlacLength(std::string& bytes) {
  // STREAMINFO's data starts at byte 8, after the "fLaC" marker and the block header. The 36-bit
  // sample count takes the low four bits of byte 21 and the whole of bytes 22 to 25. The high four
  // bits of byte 21 belong to the sample width and must be kept.
  bytes[21] = static_cast<char>(bytes[21] & 0xF0);
  std::fill_n(bytes.begin() + 22, 4, '\0');
}

// Every frame the source gives, and the source's state after its last read.
struct ReadOut {
  std::vector<std::int16_t> samples;
  std::string error;
  std::uint64_t damaged = 0;
};
// Unlike ReadAll, accepts an error after the last read and hands it back. Its chunk of 1000 frames
// is smaller than the 1152-frame FLAC blocks used below, so decoded blocks straddle calls to Read.
ReadOut ReadThrough(const std::string& path) {
  SoundFileSource source;
  std::string reason;
  EXPECT_EQ(source.Open(path, ChannelMix::Mono, 7, reason), ProbeFailure::None) << reason;
  ReadOut out;
  std::vector<std::int16_t> chunk(1000 * source.OutChannels());
  while (std::size_t got = source.Read(chunk.data(), 1000)) {
    out.samples.insert(out.samples.end(), chunk.begin(),
                       chunk.begin() + got * source.OutChannels());
  }
  // FramesRead must agree with what Read handed out, also when reading stopped early or skipped
  // damage.
  EXPECT_EQ(source.FramesRead() * source.OutChannels(), out.samples.size());
  out.error = source.Error();
  out.damaged = source.DamagedFrames();
  return out;
}

TEST(SoundFileSource, DamagedFlacFramesAreSkippedOrNamedNeverTakenForTheEnd) {
  // libsndfile's decoder goes on after some damaged frames and gives up at others. Going on, the
  // sound after the damage follows the sound before it, and the damage is counted; giving up, the
  // reason says where. Either way a frame or two is lost, not the end of the data reached.
  constexpr std::size_t kBlock = 1152 * 2;  // samples of one frame
  test::TempDir dir;
  const std::string flac = FlacTone(dir, "tone", "--blocksize=1152", 3.0);
  const std::string clean = Bytes(flac);
  const std::vector<std::int16_t> source = ReadAll(flac);
  ASSERT_EQ(source.size(), 3 * kRate * 2);
  const std::size_t start = FlacFramesStart(clean);
  int skipped = 0, stopped = 0;
  for (double at : {0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}) {
    SCOPED_TRACE(at);
    std::string bytes = clean;
    // The position is a fraction of the audio part only, so the metadata stays intact. Flipping a
    // single bit is enough, because each FLAC frame carries a checksum over its contents.
    bytes[start + static_cast<std::size_t>(double(bytes.size() - start) * at)] ^= 0x80;
    const std::string damaged = dir / "damaged.flac";
    Save(damaged, bytes);
    const ReadOut out = ReadThrough(damaged);
    const auto& got = out.samples;
    // The length of the undamaged start: how many samples agree with the original before the first
    // difference.
    const std::size_t same = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.end(), source.begin()).first - got.begin());
    if (out.error.empty()) {
      ++skipped;
      EXPECT_EQ(out.damaged, 1u);
      // The same measure taken backwards from both ends. It lines up the sound after the damage
      // even though the output is shorter than the original.
      const std::size_t sameEnd = static_cast<std::size_t>(
          std::mismatch(got.rbegin(), got.rend(), source.rbegin()).first - got.rbegin());
      ASSERT_LT(got.size(), source.size());
      EXPECT_LE(source.size() - got.size(), 2 * kBlock);
      // What belongs to neither the matching start nor the matching end is the disturbed middle.
      // The tone repeats, so the two matches can overlap and their sum exceed the size; std::min
      // keeps the unsigned subtraction from wrapping.
      EXPECT_LE(got.size() - std::min(got.size(), same + sameEnd), 3 * kBlock);
    } else {
      ++stopped;
      // Whatever was delivered before giving up must be intact, with no damaged samples handed
      // out.
      EXPECT_EQ(same, got.size());
      // More than a whole block has to be missing, so the stop can't be mistaken for the normal
      // end.
      EXPECT_LT(got.size(), source.size() - kBlock);
      char where[64];
      // Samples are halved to frames, then divided by the rate: 115200 samples are 57600 frames,
      // printed as 1.3. The open bracket ends the compared part, and the detail after it is left
      // free.
      std::snprintf(where, sizeof where, "after %.1f of 3.0 seconds (",
                    double(got.size()) / 2 / kRate);
      EXPECT_EQ(out.error.find("the data is damaged or cut short " + std::string(where)), 0u)
          << out.error;
    }
  }
  // Both outcomes must occur among the seven positions, or one of the branches above would have
  // checked nothing.
  EXPECT_GT(skipped, 0);
  EXPECT_GT(stopped, 0);
}

TEST(SoundFileSource, ALengthTheHeaderDoesNotGiveIsNoLength) {
  test::TempDir dir;
  const std::string flac = FlacTone(dir, "piped", "", 1.5);
  std::string bytes = Bytes(flac);
  ClearFlacLength(bytes);
  Save(flac, bytes);
  SoundFileInfo info;
  std::string reason;
  ASSERT_EQ(ProbeSoundFile(flac, info, reason), ProbeFailure::None) << reason;
  EXPECT_FALSE(info.lengthKnown);
  // Zero here goes with lengthKnown being false; a caller must look at that flag before taking the
  // count as an empty file.
  EXPECT_EQ(info.frames, 0);
  const ReadOut out = ReadThrough(flac);
  // The missing length doesn't shorten the reading: the full 66150 frames arrive, in two channels.
  EXPECT_EQ(out.samples.size(), std::size_t(1.5 * kRate) * 2);
  EXPECT_EQ(out.error, "");
  AdmittedFile admitted;
  ASSERT_TRUE(AdmitAudioFile(flac, true, admitted));
  EXPECT_EQ(admitted.entry.Time, "--:--");
}

TEST(SoundFileSource, AFileWithoutOneReadableFrameIsRefused) {
  test::TempDir dir;
  const std::string flac = FlacTone(dir, "tone", "--no-padding --no-seektable", 3.0);
  const std::string clean = Bytes(flac);
  // Cuts exactly where the first audio frame starts, leaving a valid header that still declares 3
  // s.
  const std::string metadata = clean.substr(0, FlacFramesStart(clean));
  std::string unknown = metadata;
  ClearFlacLength(unknown);
  // A FLAC frame starts with a sync code whose first byte is 0xFF. A run of 0x55 never contains
  // one, so the decoder searches to the end and finds no frame.
  const std::string garbage = metadata + std::string(3000, '\x55');
  // Builds a WAV whose data chunk declares `declared` bytes but holds none. A frame is 2 channels
  // of 3 bytes, so 3 s come to kRate * 18.
  auto wav24 = [](std::uint32_t declared) {
    const auto b = RiffBuilder().Preamble().Fmt(1, 2, kRate, 24).Data({}, declared).Bytes();
    return std::string(b.begin(), b.end());
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"FLAC metadata alone", metadata,
       "no sound could be read (the header declares 3.0 seconds, and no frame of it is there)"},
      {"FLAC metadata alone, no length", unknown, "no sound could be read"},
      {"FLAC with no frame to be found", garbage, "no sound could be read"},
      {"24-bit WAV header declaring 3 s", wav24(kRate * 18), "no sound could be read"},
      {"24-bit WAV of no frames", wav24(0), "no sound could be read (the file holds none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "nothing";
    Save(path, c.bytes);
    SoundFileSource source;
    std::string reason;
    // The refusal has to come from Open itself, not later as a read that yields nothing.
    EXPECT_EQ(source.Open(path, ChannelMix::Mono, 7, reason), ProbeFailure::Damaged);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

TEST(SoundFileSource, MixGains) {
  // This is 1/sqrt(2), a drop of 3 dB, the weight of centre and rear channels relative to the
  // front ones.
  constexpr float k = 0.70710678f;
  // The sum of one side's weights: front 1, centre k and rear k, about 2.414. Dividing by it makes
  // each row add up to 1, so full scale on every input can't exceed full scale in the mix.
  const float norm = 1 + 2 * k;
  struct Case {
    const char* name;
    std::vector<int> positions;
    int channels, outputs;
    // Stored row by row, the gains of the first output for each input and then those of the
    // second.
    std::vector<float> gains;  // [output][input]
  };
  // In the 5.1 case the LFE channel gets no gain at all. In the case of a third channel without a
  // place, the left row holds two channels and the right one only one, yet both are divided by 2,
  // so right stays at 0.5 and the balance between the sides is kept.
  const std::vector<Case> cases = {
      {"5.1 to stereo",
       {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
        SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT},
       6,
       2,
       {1 / norm, 0, k / norm, 0, k / norm, 0, 0, 1 / norm, k / norm, 0, 0, k / norm}},
      {"unknown layout: odd left, even right", {}, 4, 2, {0.5f, 0, 0.5f, 0, 0, 0.5f, 0, 0.5f}},
      {"left, right, centre",
       {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER},
       3,
       2,
       {1 / (1 + k), 0, k / (1 + k), 0, 1 / (1 + k), k / (1 + k)}},
      {"a third channel of no known place goes left",
       {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT},
       3,
       2,
       {0.5f, 0, 0.5f, 0, 0.5f, 0}},
      {"mono averages every channel", {}, 6, 1, std::vector<float>(6, 1 / 6.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> gains = MixGains(c.channels, c.positions, c.outputs);
    ASSERT_EQ(gains.size(), c.gains.size());
    for (std::size_t i = 0; i < gains.size(); ++i) EXPECT_NEAR(gains[i], c.gains[i], 1e-5) << i;
  }
}

TEST(SoundFileSource, ProbeSaysWhyAFileCannotBeRead) {
  test::TempDir dir;
  const std::string tone = dir / "tone.wav";
  test::WriteToneWav(tone, kRate, 1, 16, 1.0);
  const std::string adpcm = dir / "adpcm.wav", flac = dir / "tone.flac";
  // The container is a valid WAV and only the encoding inside is foreign, so this must be reported
  // as unsupported, not as unrecognised.
  ASSERT_EQ(std::system(("sox -q " + tone + " -e ima-adpcm " + adpcm).c_str()), 0);
  ASSERT_EQ(std::system(("sox -q " + tone + " -b 24 " + flac).c_str()), 0);
  const std::string cut = dir / "cut.flac";
  std::filesystem::copy_file(flac, cut);
  std::filesystem::resize_file(cut, 20);  // inside STREAMINFO
  const std::string text = dir / "notes.txt";
  std::ofstream(text) << "not audio at all\n";
  const std::string fifo = dir / "fifo.wav";
  // A plain open of a FIFO for reading waits until a writer appears. A probe that didn't check the
  // file type first would hang the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    ProbeFailure failure;
    const char* reason;  // part of the reason
  };
  const Case cases[] = {
      {adpcm, ProbeFailure::Unsupported, "IMA ADPCM"},
      {cut, ProbeFailure::Damaged, "damaged"},
      {text, ProbeFailure::Unrecognised, "not an audio file"},
      {dir.path().string(), ProbeFailure::CannotOpen, "not a regular file"},
      {fifo, ProbeFailure::CannotOpen, "not a regular file"},
      {dir / "missing.flac", ProbeFailure::CannotOpen, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SoundFileInfo info;
    std::string reason;
    EXPECT_EQ(ProbeSoundFile(c.path, info, reason), c.failure);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }

  SoundFileInfo info;
  std::string reason;
  ASSERT_EQ(ProbeSoundFile(flac, info, reason), ProbeFailure::None) << reason;
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.frames, 44100);
}

TEST(SoundFileSource, AdmissionKeepsTheClassicRulesAndNamesTheReason) {
  test::TempDir dir;
  const std::string classic = dir / "classic.wav", wide = dir / "wide.wav",
                    adpcm = dir / "adpcm.wav", text = dir / "notes.wav";
  test::WriteToneWav(classic, kRate, 2, 16, 2.5);
  // The data is silence: 48000 frames of 6 bytes for 3 s, which the "00:03" below comes from.
  RiffBuilder()
      .Preamble()
      .Fmt(1, 2, 48000, 24)
      .Data(std::vector<std::uint8_t>(48000 * 6 * 3))
      .Save(wide);
  ASSERT_EQ(std::system(("sox -q " + classic + " -e ima-adpcm " + adpcm).c_str()), 0);
  std::ofstream(text) << "hello";

  RecordingMessages messages;
  // Made after `messages` and so destroyed before it, which keeps the recorder alive for as long
  // as the scope refers to it.
  ScopedMessageService scoped(messages);
  AdmittedFile off, on;
  // A classic file gives the same row either way.
  ASSERT_TRUE(AdmitAudioFile(classic, false, off));
  ASSERT_TRUE(AdmitAudioFile(classic, true, on));
  EXPECT_EQ(on.entry.Time, off.entry.Time);
  EXPECT_EQ(on.entry.Size, off.entry.Size);
  EXPECT_EQ(on.entry.Channels, "Stereo");

  // Without other audio files a 24-bit file gets the classic message; with them its real length.
  EXPECT_FALSE(AdmitAudioFile(wide, false, off));
  ASSERT_TRUE(AdmitAudioFile(wide, true, on));
  EXPECT_EQ(on.entry.SampleRate, "48000Hz");
  EXPECT_EQ(on.entry.Time, "00:03");
  EXPECT_EQ(on.sampleRate, 48000u);

  EXPECT_FALSE(AdmitAudioFile(adpcm, true, on));
  EXPECT_FALSE(AdmitAudioFile(text, true, on));  // not audio: the classic reader's word
  const std::string missing = dir / "missing.flac";
  EXPECT_FALSE(AdmitAudioFile(missing, true, on));
  // One entry for each refusal, in the order of the calls: the wide file without other formats,
  // the ADPCM file, the text and the missing file. The comparison covers the whole list, so a
  // message from a successful admission would fail it too.
  const std::vector<RecordingMessages::Entry> expected = {
      {Kind::Plain, ApplicationTitle(), "Not PCM formats!"},
      {Kind::Plain, ApplicationTitle(),
       "Cannot convert '" + adpcm + "': unsupported encoding (IMA ADPCM)."},
      {Kind::Box, "ERROR", "This is not a valid Wave file."},
      {Kind::Plain, ApplicationTitle(), "Cannot open the file!\n" + missing}};
  EXPECT_EQ(messages.Entries(), expected);
}

}  // namespace
}  // namespace sonnetrix
