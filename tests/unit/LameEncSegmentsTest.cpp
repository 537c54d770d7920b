// lame_enc.so's segment-parallel encoding against its own single-instance encode of the same
// audio (SONNETRIX_LAME_SEGMENTS=0): same frames and bytes, the same sound, joins that leave no
// trace but a few frames of different bits, the same output whatever the threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LameEncDriver.h"
#include "lame_enc/SegmentCheck.h"
#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/ScopedEnv.h"
#include "support/WavFixture.h"

namespace sonnetrix::test {
namespace {

constexpr std::size_t kFrame = 1152;
constexpr std::size_t kGrid = 49;  // instances start on this frame grid; joins are 3 frames later
constexpr std::size_t kSegment = 8 * kGrid;
constexpr std::size_t kTwoSegments = 2 * kSegment * kFrame;  // sample frames that get segmented
constexpr std::size_t kDelay = 1105;  // encoder (576) + decoder (529) delay of a tagless MP3

Encoded EncodeSingle(const BE_CONFIG& config, const std::vector<std::int16_t>& pcm) {
  ScopedEnv off("SONNETRIX_LAME_SEGMENTS", "0");
  return Encode(config, pcm);
}

Encoded EncodeSegmented(const BE_CONFIG& config, const std::vector<std::int16_t>& pcm,
                        const char* threads = nullptr) {
  ScopedEnv on("SONNETRIX_LAME_SEGMENTS", std::nullopt);
  ScopedEnv pool("SONNETRIX_LAME_THREADS", threads);
  return Encode(config, pcm);
}

// --- Signals: deterministic, interleaved, every channel different ---

struct Random {
  std::uint64_t state;
  double Next() {  // uniform in [-1, 1)
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
  }
};

std::int16_t Clip(double v) {
  return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
}

// Pink noise (Kellet's filter) under a 440 Hz tone.
std::vector<std::int16_t> PinkNoiseAndTone(unsigned rate, unsigned channels, std::size_t frames) {
  std::vector<std::int16_t> pcm(frames * channels);
  for (unsigned c = 0; c < channels; ++c) {
    Random random{12345u + c};
    double b0 = 0, b1 = 0, b2 = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      const double white = random.Next();
      b0 = 0.99765 * b0 + white * 0.0990460;
      b1 = 0.96300 * b1 + white * 0.2965164;
      b2 = 0.57000 * b2 + white * 1.0526913;
      const double pink = (b0 + b1 + b2 + white * 0.1848) * 0.08;
      pcm[i * channels + c] = Clip(pink + 0.3 * std::sin(2 * M_PI * 440 * double(i) / rate));
    }
  }
  return pcm;
}

// Full-scale clicks every 0.37 s on faint noise.
std::vector<std::int16_t> ImpulseTrain(unsigned rate, unsigned channels, std::size_t frames) {
  std::vector<std::int16_t> pcm(frames * channels);
  Random random{777};
  const std::size_t period = rate * 37 / 100;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t phase = i % period;
    const double click = phase < 40 ? (phase % 2 ? -0.9 : 0.9) * (1.0 - phase / 40.0) : 0.0;
    for (unsigned c = 0; c < channels; ++c)
      pcm[i * channels + c] = Clip(click * (c ? 0.7 : 1.0) + 0.002 * random.Next());
  }
  return pcm;
}

// Syllables of a gliding voice (harmonics under two formants) and hissing consonants, with pauses.
std::vector<std::int16_t> SpeechLike(unsigned rate, unsigned channels, std::size_t frames) {
  std::vector<std::int16_t> pcm(frames * channels);
  Random random{4242};
  const double syllable = 0.23 * rate;
  double phase = 0;
  double hiss = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    const auto index = static_cast<std::size_t>(i / syllable);
    const double within = std::fmod(double(i), syllable) / syllable;  // 0..1 in the syllable
    const bool pause = index % 7 == 6;
    const double f0 = 110 + 60 * std::sin(2 * M_PI * 0.31 * t) + 15 * double(index % 5);
    phase += 2 * M_PI * f0 / rate;
    const double formant1 = 500 + 300 * double(index % 3),
                 formant2 = 1500 + 400 * double(index % 4);
    double voice = 0;
    for (int h = 1; h * f0 < 3500; ++h) {
      const double f = h * f0, d1 = (f - formant1) / 150, d2 = (f - formant2) / 250;
      const double gain = 1 / (1 + d1 * d1) + 0.5 / (1 + d2 * d2) + 0.02;
      voice += gain * std::sin(h * phase) / h;
    }
    const double white = random.Next();
    hiss = white - hiss * 0.6;  // tilted up: a fricative
    const double envelope = pause ? 0 : std::sin(M_PI * within);
    const double consonant = !pause && within < 0.15 && index % 2 ? 0.25 * hiss : 0;
    const double v = 0.35 * envelope * voice + consonant + 0.001 * white;
    for (unsigned c = 0; c < channels; ++c) pcm[i * channels + c] = Clip(c ? 0.8 * v : v);
  }
  return pcm;
}

// Silence, then loud noise and a tone from sample frame `at` on.
std::vector<std::int16_t> SilenceToLoud(unsigned rate, unsigned channels, std::size_t frames,
                                        std::size_t at) {
  std::vector<std::int16_t> pcm = PinkNoiseAndTone(rate, channels, frames);
  for (std::size_t i = 0; i < at * channels && i < pcm.size(); ++i) pcm[i] = 0;
  for (std::size_t i = at * channels; i < pcm.size(); ++i) pcm[i] = Clip(pcm[i] * 2.5 / 32767);
  return pcm;
}

// --- Comparing two encodes ---

unsigned Bits(const std::uint8_t* p, std::size_t at, int count) {
  unsigned value = 0;
  for (int i = 0; i < count; ++i, ++at) value = value << 1 | ((p[at / 8] >> (7 - at % 8)) & 1);
  return value;
}

// What a decoder reads from each MPEG-1 layer III frame: its side information but for
// main_data_begin (where the frame's bits start in the reservoir), and its main data bits. The
// ancillary bits that pad a full reservoir are left out: lame alternates their value throughout a
// stream, so they differ after a join for good even where the sound is identical.
std::vector<std::string> FrameContents(const std::vector<std::uint8_t>& bytes,
                                       const std::vector<FrameHeader>& frames) {
  std::vector<std::uint8_t> reservoir;  // the frames' main-data areas, back to back
  std::vector<std::string> contents;
  for (const FrameHeader& f : frames) {
    const bool mono = f.mode == BE_MP3_MODE_MONO;
    const std::size_t sideAt = f.offset + (f.protectedByCrc ? 6 : 4), sideSize = mono ? 17 : 32;
    const std::uint8_t* side = &bytes[sideAt];
    const std::size_t mainDataBegin = Bits(side, 0, 9);
    std::size_t mainBits = 0;
    for (int i = 0; i < (mono ? 2 : 4); ++i) mainBits += Bits(side, (mono ? 18 : 20) + 59 * i, 12);
    const std::size_t areaStart = reservoir.size();
    reservoir.insert(reservoir.end(), bytes.begin() + std::ptrdiff_t(sideAt + sideSize),
                     bytes.begin() + std::ptrdiff_t(f.offset + f.length));
    std::string content(side, side + sideSize);
    content[0] = 0;
    content[1] = static_cast<char>(side[1] & 0x7F);
    const std::size_t from = (areaStart - std::min(mainDataBegin, areaStart)) * 8;
    for (std::size_t bit = from; bit < from + mainBits && bit / 8 < reservoir.size(); ++bit)
      content += static_cast<char>('0' + Bits(reservoir.data(), bit, 1));
    contents.push_back(std::move(content));
  }
  return contents;
}

// main_data_begin: the first 9 bits of the side information (after the CRC word, if any).
int MainDataBegin(const std::vector<std::uint8_t>& bytes, const FrameHeader& f) {
  const std::uint8_t* side = &bytes[f.offset + (f.protectedByCrc ? 6 : 4)];
  return (side[0] << 1) | (side[1] >> 7);
}

// Everything FFmpeg says about the file at warning level or above, decoding it all. (A tagless CBR
// file always gets "Estimating duration from bitrate": compare with the single encode's.)
std::string FfmpegWarnings(const std::string& path) {
  const ShellResult r = Shell("ffmpeg -nostdin -v warning -i " + Quote(path) + " -f null -");
  std::string text;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // "[mp3 @ 0x55d5b0694880] ...": the address differs from run to run.
    if (const auto at = line.find(" @ 0x"); at != std::string::npos)
      line.erase(at, line.find(']', at) - at);
    text += line + "\n";
  }
  if (r.status != 0) text += "(ffmpeg failed)";
  return text;
}

// Signal-to-noise ratio (dB) of `audio` against `source` over source sample frames [from, to).
double Snr(const std::vector<std::int16_t>& source, unsigned channels, const DecodedAudio& audio,
           std::size_t from, std::size_t to) {
  double signal = 0, noise = 0;
  for (unsigned c = 0; c < channels; ++c) {
    for (std::size_t i = from; i < to && i + kDelay < audio.planes[c].size(); ++i) {
      const double s = source[i * channels + c] / 32768.0;
      const double d = audio.planes[c][i + kDelay] - s;
      signal += s * s;
      noise += d * d;
    }
  }
  return 10 * std::log10(signal / std::max(noise, 1e-20));
}

struct Decoded {
  std::string warnings;
  DecodedAudio audio;
};

Decoded DecodeBytes(const std::vector<std::uint8_t>& bytes) {
  TempDir dir;
  Save(dir / "x.mp3", bytes);
  return {FfmpegWarnings(dir / "x.mp3"), DecodeFile(dir / "x.mp3")};
}

// The segmented encode has the single encode's frames, bytes and length; frames differ only in
// clusters that each start at a join on the grid (whose frame borrows no bits: main_data_begin 0)
// and end within `window` frames after it. Returns the number of clusters.
int ExpectSameFramesButNearJoins(const Encoded& segmented, const Encoded& single,
                                 std::size_t window = 100) {
  EXPECT_EQ(segmented.error, BE_ERR_SUCCESSFUL);
  EXPECT_EQ(single.error, BE_ERR_SUCCESSFUL);
  EXPECT_LE(segmented.largestCall, segmented.bufferSize);
  const std::vector<FrameHeader> a = WalkFrames(segmented.bytes), b = WalkFrames(single.bytes);
  EXPECT_FALSE(a.empty()) << "not a bare sequence of layer III frames";
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(segmented.bytes.size(), single.bytes.size());
  if (a.size() != b.size() || a.empty()) return 0;

  const std::vector<std::string> x = FrameContents(segmented.bytes, a);
  const std::vector<std::string> y = FrameContents(single.bytes, b);
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].length, b[i].length) << "frame " << i;
    if (x[i] != y[i]) differing.push_back(i);
  }
  int clusters = 0;
  for (std::size_t k = 0; k < differing.size();) {
    std::size_t end = k;
    while (end + 1 < differing.size() && differing[end + 1] - differing[end] < kGrid) ++end;
    const std::size_t first = differing[k], last = differing[end];
    // The join: the last grid frame (start + 3) up to the cluster's first.
    const std::size_t join = (first - 3) / kGrid * kGrid + 3;
    SCOPED_TRACE(testing::Message() << "frames " << first << ".." << last << " differ");
    EXPECT_LT(last, join + window);
    if (join < a.size()) {
      EXPECT_EQ(MainDataBegin(segmented.bytes, a[join]), 0);
    }
    ++clusters;
    k = end + 1;
  }
  return clusters;
}

// --- Tests ---

struct SignalCase {
  const char* name;
  std::vector<std::int16_t> (*make)(unsigned rate, unsigned channels, std::size_t frames);
  std::size_t onset = 0;  // sample frame of a loud onset whose local quality is checked
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

class SegmentedSignals : public testing::TestWithParam<SignalCase> {};

// 30 s, so that the stream has three segments and two joins.
TEST_P(SegmentedSignals, SoundAsGoodAsOneInstance) {
  constexpr unsigned kRate = 44100, kChannels = 2;
  const std::vector<std::int16_t> pcm = GetParam().make(kRate, kChannels, 30 * kRate);
  const BE_CONFIG config = Mp3Config(kRate, BE_MP3_MODE_STEREO, 128);
  const Encoded single = EncodeSingle(config, pcm);
  const Encoded segmented = EncodeSegmented(config, pcm);
  const int clusters = ExpectSameFramesButNearJoins(segmented, single);
  EXPECT_GE(clusters, 1);
  EXPECT_LE(clusters, 4);

  const Decoded a = DecodeBytes(segmented.bytes), b = DecodeBytes(single.bytes);
  ASSERT_TRUE(a.audio.ok && b.audio.ok) << a.audio.error << b.audio.error;
  EXPECT_EQ(a.warnings, b.warnings);
  EXPECT_EQ(a.audio.frames(), b.audio.frames());
  const std::size_t frames = pcm.size() / kChannels;
  EXPECT_NEAR(Snr(pcm, kChannels, a.audio, 0, frames), Snr(pcm, kChannels, b.audio, 0, frames),
              0.05);
  if (const std::size_t at = GetParam().onset) {
    // A loud onset right after a join would start with an empty reservoir: the join moves away
    // and the onset's first 100 ms sound as they do from one instance.
    EXPECT_NEAR(Snr(pcm, kChannels, a.audio, at, at + kRate / 10),
                Snr(pcm, kChannels, b.audio, at, at + kRate / 10), 0.5);
  }
}

// The nominal first join is frame kSegment + 3, whose samples start 576 before its grid point.
constexpr std::size_t kFirstJoinSample = (kSegment + 3) * kFrame - 576;

std::vector<std::int16_t> StepAtFirstJoin(unsigned rate, unsigned channels, std::size_t frames) {
  return SilenceToLoud(rate, channels, frames, kFirstJoinSample);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SegmentedSignals,
    testing::Values(SignalCase{"PinkNoiseAndTone", PinkNoiseAndTone},
                    SignalCase{"ImpulseTrain", ImpulseTrain}, SignalCase{"SpeechLike", SpeechLike},
                    SignalCase{"SilenceToLoudAtAJoin", StepAtFirstJoin, kFirstJoinSample}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConfigCase {
  const char* name;
  std::uint32_t rate;
  std::uint8_t mode;
  std::uint16_t kbps;
  Flags flags;
  std::size_t frames;
  bool sameBytes;  // encoded on one instance: byte for byte the single encode
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
  *os << c.name;
}

class SegmentedConfigurations : public testing::TestWithParam<ConfigCase> {};

TEST_P(SegmentedConfigurations, SameFramesAsOneInstance) {
  const ConfigCase& c = GetParam();
  const unsigned channels = Channels(c.mode);
  const std::vector<std::int16_t> pcm = PinkNoiseAndTone(c.rate, channels, c.frames);
  const BE_CONFIG config = Mp3Config(c.rate, c.mode, c.kbps, c.flags);
  const Encoded single = EncodeSingle(config, pcm);
  const Encoded segmented = EncodeSegmented(config, pcm);
  ASSERT_EQ(segmented.error, BE_ERR_SUCCESSFUL);
  EXPECT_LE(segmented.largestCall, segmented.bufferSize);
  if (c.sameBytes) {
    EXPECT_TRUE(segmented.bytes == single.bytes);
    return;
  }
  EXPECT_FALSE(segmented.bytes == single.bytes) << "not segmented";
  // At 320 kbit/s the reservoir takes longer to settle back: up to 170 frames were seen.
  EXPECT_GE(ExpectSameFramesButNearJoins(segmented, single, c.kbps > 128 ? 200 : 100), 1);
  for (const FrameHeader& f : WalkFrames(segmented.bytes)) {
    ASSERT_EQ(f.kbps, c.kbps);
    ASSERT_EQ(f.sampleRate, int(c.rate));
    ASSERT_EQ(f.mode, int(c.mode));
    ASSERT_EQ(f.protectedByCrc, c.flags.crc);
    ASSERT_EQ(f.copyright, c.flags.copyright);
    ASSERT_EQ(f.original, c.flags.original);
    ASSERT_EQ(f.privateBit, c.flags.priv);
  }
  const Decoded a = DecodeBytes(segmented.bytes), b = DecodeBytes(single.bytes);
  ASSERT_TRUE(a.audio.ok) << a.audio.error;
  EXPECT_EQ(a.warnings, b.warnings);
  EXPECT_EQ(a.audio.frames(), b.audio.frames());
  EXPECT_NEAR(Snr(pcm, channels, a.audio, 0, c.frames), Snr(pcm, channels, b.audio, 0, c.frames),
              0.05);
}

constexpr Flags kAllFlags{true, true, true, true};

INSTANTIATE_TEST_SUITE_P(
    Table, SegmentedConfigurations,
    testing::Values(
        ConfigCase{"JustShorterThanTwoSegments",
                   44100,
                   BE_MP3_MODE_STEREO,
                   128,
                   {},
                   kTwoSegments - 1,
                   true},
        ConfigCase{"JustLongerThanTwoSegments",
                   44100,
                   BE_MP3_MODE_STEREO,
                   128,
                   {},
                   kTwoSegments + 1,
                   false},
        ConfigCase{"Mono44k32AllFlags", 44100, BE_MP3_MODE_MONO, 32, kAllFlags, 25 * 44100, false},
        ConfigCase{
            "Stereo44k320Crc", 44100, BE_MP3_MODE_STEREO, 320, {.crc = true}, 25 * 44100, false},
        ConfigCase{"Stereo48k320PrivateCopyright",
                   48000,
                   BE_MP3_MODE_STEREO,
                   320,
                   {.copyright = true, .priv = true},
                   25 * 48000,
                   false},
        ConfigCase{"Mono48k128OriginalJustLonger",
                   48000,
                   BE_MP3_MODE_MONO,
                   128,
                   {.original = true},
                   kTwoSegments + 1,
                   false},
        ConfigCase{"Stereo48k32", 48000, BE_MP3_MODE_STEREO, 32, {}, 25 * 48000, false},
        // Configurations encoded on one instance, as before.
        ConfigCase{"Stereo32kOneInstance", 32000, BE_MP3_MODE_STEREO, 128, {}, 25 * 32000, true},
        ConfigCase{"JointStereoOneInstance", 44100, BE_MP3_MODE_JSTEREO, 128, {}, 25 * 44100, true},
        ConfigCase{"ShortFileOneInstance", 44100, BE_MP3_MODE_MONO, 128, {}, 3 * 44100, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The bytes depend on the audio only: any pool size gives the same file.
TEST(SegmentedDeterminism, SameBytesWithAnyPoolSize) {
  const std::vector<std::int16_t> pcm = SpeechLike(44100, 2, 27 * 44100);
  const BE_CONFIG config = Mp3Config(44100, BE_MP3_MODE_STEREO, 128);
  const Encoded one = EncodeSegmented(config, pcm, "1");
  ASSERT_EQ(one.error, BE_ERR_SUCCESSFUL);
  for (const char* threads : {"2", "8"}) {
    const Encoded other = EncodeSegmented(config, pcm, threads);
    ASSERT_EQ(other.error, BE_ERR_SUCCESSFUL);
    EXPECT_TRUE(other.bytes == one.bytes) << threads << " threads";
  }
}

// The safety net: a segment whose checks fail is encoded again with a longer lead (still on the
// grid: the same frames), and as a last resort without the reservoir, where no frame borrows.
TEST(SegmentedRetries, FailedChecksAreEncodedAgain) {
  const std::size_t frames = kTwoSegments + 44100;
  const std::vector<std::int16_t> pcm = ImpulseTrain(44100, 2, frames);
  const BE_CONFIG config = Mp3Config(44100, BE_MP3_MODE_STEREO, 128);
  const Encoded single = EncodeSingle(config, pcm);
  const Decoded reference = DecodeBytes(single.bytes);
  ASSERT_TRUE(reference.audio.ok);
  const double snr = Snr(pcm, 2, reference.audio, 0, frames);
  {
    ScopedEnv reject("SONNETRIX_LAME_REJECT_ATTEMPTS", "1");
    const Encoded segmented = EncodeSegmented(config, pcm);
    EXPECT_GE(ExpectSameFramesButNearJoins(segmented, single), 1);
    const Decoded decoded = DecodeBytes(segmented.bytes);
    ASSERT_TRUE(decoded.audio.ok);
    EXPECT_EQ(decoded.warnings, reference.warnings);
    EXPECT_NEAR(Snr(pcm, 2, decoded.audio, 0, frames), snr, 0.05);
  }
  {
    ScopedEnv reject("SONNETRIX_LAME_REJECT_ATTEMPTS", "2");
    const Encoded segmented = EncodeSegmented(config, pcm);
    ASSERT_EQ(segmented.error, BE_ERR_SUCCESSFUL);
    const std::vector<FrameHeader> a = WalkFrames(segmented.bytes);
    EXPECT_EQ(a.size(), WalkFrames(single.bytes).size());
    EXPECT_EQ(segmented.bytes.size(), single.bytes.size());
    // The joined segment borrows nowhere; the first segment still uses its reservoir.
    std::size_t borrowing = 0;
    for (std::size_t i = kSegment + kGrid * 4; i < a.size(); ++i)
      borrowing += MainDataBegin(segmented.bytes, a[i]) != 0;
    EXPECT_EQ(borrowing, 0u);
    const Decoded decoded = DecodeBytes(segmented.bytes);
    ASSERT_TRUE(decoded.audio.ok);
    EXPECT_EQ(decoded.warnings, reference.warnings);
    EXPECT_NEAR(Snr(pcm, 2, decoded.audio, 0, frames), snr, 0.5);
  }
  {
    // A segment that fails every attempt fails the stream rather than give a corrupt file.
    ScopedEnv reject("SONNETRIX_LAME_REJECT_ATTEMPTS", "3");
    EXPECT_NE(EncodeSegmented(config, pcm).error, BE_ERR_SUCCESSFUL);
  }
}

std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

struct OpenStream {
  HBE_STREAM handle = 0;
  std::uint32_t samples = 0, bufferSize = 0;
  std::vector<std::uint8_t> output;
  std::vector<std::uint8_t> bytes;

  explicit OpenStream(BE_CONFIG config) {
    EXPECT_EQ(Lib().init(&config, &samples, &bufferSize, &handle), BE_ERR_SUCCESSFUL);
    output.resize(bufferSize);
  }
  void Feed(const std::vector<std::int16_t>& pcm) {
    std::uint32_t written = 0;
    for (std::size_t at = 0; at < pcm.size(); at += samples) {
      const auto count =
          static_cast<std::uint32_t>(std::min<std::size_t>(samples, pcm.size() - at));
      ASSERT_EQ(Lib().encode(handle, count, pcm.data() + at, output.data(), &written),
                BE_ERR_SUCCESSFUL);
      bytes.insert(bytes.end(), output.begin(), output.begin() + written);
    }
  }
  void Flush() {
    std::uint32_t written = 0;
    ASSERT_EQ(Lib().deinit(handle, output.data(), &written), BE_ERR_SUCCESSFUL);
    ASSERT_LE(written, bufferSize);
    bytes.insert(bytes.end(), output.begin(), output.begin() + written);
  }
  void Close() { EXPECT_EQ(Lib().close(handle), BE_ERR_SUCCESSFUL); }
};

// Closing a stream mid-file cancels its segments; the pool goes on for the streams still open and
// its threads end with the last one. A stream flushed mid-file (what the adapter does after a
// failed write) still gives a whole file.
TEST(SegmentedStreams, CloseMidFileAndPoolLifetime) {
  ScopedEnv on("SONNETRIX_LAME_SEGMENTS", std::nullopt);
  ScopedEnv pool("SONNETRIX_LAME_THREADS", "2");
  // ThreadSanitizer's runtime starts a helper thread with the process's first thread: start one
  // first, so that only the pool's threads are counted.
  std::thread([] {}).join();
  const std::size_t baseline = ThreadCount();
  const std::vector<std::int16_t> pcm = PinkNoiseAndTone(44100, 2, 50 * 44100);
  const BE_CONFIG config = Mp3Config(44100, BE_MP3_MODE_STEREO, 128);

  OpenStream cancelled(config), flushed(config);
  cancelled.Feed(pcm);
  flushed.Feed({pcm.begin(), pcm.begin() + std::ptrdiff_t(pcm.size() / 2)});
  EXPECT_GT(ThreadCount(), baseline);
  cancelled.Close();
  EXPECT_GT(ThreadCount(), baseline) << "the pool must stay for the open stream";
  flushed.Flush();
  flushed.Close();
  EXPECT_EQ(ThreadCount(), baseline);

  const Encoded single =
      EncodeSingle(config, {pcm.begin(), pcm.begin() + std::ptrdiff_t(pcm.size() / 2)});
  Encoded partial;
  partial.bytes = flushed.bytes;
  partial.bufferSize = flushed.bufferSize;
  EXPECT_GE(ExpectSameFramesButNearJoins(partial, single), 1);

  // A stream closed before any segment was made starts no thread at all.
  OpenStream shortStream(config);
  shortStream.Feed({pcm.begin(), pcm.begin() + 44100 * 2});
  EXPECT_EQ(ThreadCount(), baseline);
  shortStream.Close();
}

// Closing a stream drops its segments that wait in the pool: on a one-thread pool busy with another
// stream's segment, the close does not wait for that segment, which the other stream still gets
// whole. (The bound compares two durations of the same run: the close against the other
// stream's flush, which waits for that segment and one more.)
TEST(SegmentedStreams, CloseDoesNotWaitForAnotherStreamsSegments) {
  ScopedEnv on("SONNETRIX_LAME_SEGMENTS", std::nullopt);
  ScopedEnv pool("SONNETRIX_LAME_THREADS", "1");
  const BE_CONFIG config = Mp3Config(44100, BE_MP3_MODE_STEREO, 128);
  // Just past two segments: the first segment is submitted, and the second not yet decidable,
  // so feeding never waits for the pool.
  const std::vector<std::int16_t> pcm = PinkNoiseAndTone(44100, 2, kTwoSegments + kFrame);
  using Clock = std::chrono::steady_clock;

  OpenStream busy(config), closed(config);
  busy.Feed(pcm);    // its first segment takes the pool's only thread
  closed.Feed(pcm);  // its first segment waits behind that one
  const Clock::time_point closeStart = Clock::now();
  closed.Close();
  const Clock::duration closing = Clock::now() - closeStart;
  const Clock::time_point flushStart = Clock::now();
  busy.Flush();
  const Clock::duration flushing = Clock::now() - flushStart;
  busy.Close();
  EXPECT_LT(closing * 4, flushing)
      << std::chrono::duration<double>(closing).count() << " s to close, "
      << std::chrono::duration<double>(flushing).count() << " s to flush the other stream";

  Encoded whole;
  whole.bytes = busy.bytes;
  whole.bufferSize = busy.bufferSize;
  EXPECT_GE(ExpectSameFramesButNearJoins(whole, EncodeSingle(config, pcm)), 1);
}

// One MPEG-1 layer III frame, 128 kbit/s at 44.1 kHz (417 bytes), silent but for its side
// information's main_data_begin; with `crc`, a CRC word (all ones, unchecked) precedes that.
std::vector<std::uint8_t> HandMadeFrame(int mainDataBegin, bool crc = false) {
  std::vector<std::uint8_t> frame(417, 0);
  frame[0] = 0xFF;
  frame[1] = crc ? 0xFA : 0xFB;
  frame[2] = 0x90;
  const std::size_t side = crc ? 6 : 4;
  if (crc) frame[4] = frame[5] = 0xFF;
  frame[side] = static_cast<std::uint8_t>(mainDataBegin >> 1);
  frame[side + 1] = static_cast<std::uint8_t>((mainDataBegin & 1) << 7);
  return frame;
}

// The check every segment's output passes, held to frames that no real encode gives: a joined
// segment whose first frame borrows bits from the discarded lead frames would play garbage.
TEST(SegmentedJoinCheck, JoinedSegmentsMustStartWithoutBorrowedBits) {
  struct Case {
    const char* name;
    std::vector<int> mainDataBegins;  // one frame each
    bool crc;
    std::size_t cut;  // bytes taken off the end
    std::int64_t expected;
    bool joined;
    bool valid;
  };
  const Case cases[] = {
      {"joined, first frame starts afresh", {0, 7, 300}, false, 0, 3, true, true},
      {"joined, first frame borrows", {5, 0, 0}, false, 0, 3, true, false},
      {"joined, first frame borrows one byte", {1, 0}, false, 0, 2, true, false},
      {"first segment may borrow", {5, 0, 0}, false, 0, 3, false, true},
      {"CRC word before the side information", {0, 3}, true, 0, 2, true, true},
      {"CRC word, first frame borrows", {256, 3}, true, 0, 2, true, false},
      {"a frame fewer than encoded", {0, 0, 0}, false, 0, 4, true, false},
      {"last frame cut", {0, 0, 0}, false, 1, 3, true, false},
      {"nothing to keep", {}, false, 0, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes;
    for (int begin : c.mainDataBegins) {
      const std::vector<std::uint8_t> frame = HandMadeFrame(begin, c.crc);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    bytes.resize(bytes.size() - c.cut);
    EXPECT_EQ(lame_enc::SegmentOutputValid(bytes, c.expected, c.joined), c.valid);
  }
}

// The converter gives the same bytes converting one file at a time or four at once (four streams
// on one pool of two threads), and its library's threads never outlive an unload: each file
// loads and unloads lame_enc.so.
TEST(SegmentedCli, SameBytesWithAnyJobCount) {
  TempDir dir;
  std::vector<std::string> inputs;
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned channels = i % 2 ? 1 : 2;
    const std::string path = dir / ("f" + std::to_string(i) + ".wav");
    RiffBuilder()
        .Preamble()
        .Fmt(1, std::uint16_t(channels), 44100, 16)
        .Data(LittleEndianBytes(i < 2 ? SpeechLike(44100, channels, kTwoSegments + 4410 * i)
                                      : ImpulseTrain(44100, channels, kTwoSegments + 4410 * i)))
        .Save(path);
    inputs.push_back(path);
  }
  std::vector<std::string> outputs[2];
  for (int run = 0; run < 2; ++run) {
    const std::string out = dir / ("out" + std::to_string(run));
    std::filesystem::create_directory(out);
    std::vector<std::string> args = {
        "-f", "mp3", "-b", "128", "--quiet", "-j", run == 0 ? "1" : "4", "-o", out};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const ShellResult r = RunCliInShell("SONNETRIX_LAME_THREADS=2", args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    for (unsigned i = 0; i < 4; ++i)
      outputs[run].push_back(ReadFileBytes(out + "/f" + std::to_string(i) + ".mp3"));
  }
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_GT(outputs[0][i].size(), 100000u);
    EXPECT_TRUE(outputs[0][i] == outputs[1][i]) << "file " << i;
  }
}

// A write that fails mid-file (file size limit) ends that conversion with its message and leaves
// no thread or memory behind (the sanitizer builds check the latter at exit).
TEST(SegmentedCli, FailedWriteMidFile) {
  TempDir dir;
  const std::string input = dir / "long.wav";
  RiffBuilder()
      .Preamble()
      .Fmt(1, 2, 44100, 16)
      .Data(LittleEndianBytes(PinkNoiseAndTone(44100, 2, 2 * kTwoSegments)))
      .Save(input);
  // dash counts the limit in 512-byte blocks: 200 KiB, about a third of the MP3.
  const ShellResult r =
      RunCliInShell("ulimit -f 400;", {"-f", "mp3", "-b", "128", "-o", dir.path(), input});
  EXPECT_NE(r.output.find("Can not write to the file."), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
  // Nothing is left: neither a cut-off file under the output's name nor its temporary name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace sonnetrix::test
