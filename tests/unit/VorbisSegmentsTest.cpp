// vorbis.so's segment-parallel encoding against its own single-instance encode of the same audio
// (SONNETRIX_VORBIS_SEGMENTS=0): the very same bytes, whatever the threads, the joins, retries
// and take-overs, and the calls the input comes in.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VorbisDriver.h"
#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/ScopedEnv.h"
#include "support/WavFixture.h"

namespace sonnetrix::test {
namespace {

// Segmenting is off by default; every test here, and every CLI it starts, has it on unless it
// turns it off itself.
const bool kSegmentsOn = setenv("SONNETRIX_VORBIS_SEGMENTS", "1", 1) == 0;

// Segments are ten seconds on a grid of 1024 frames; two of them are needed to segment at all.
constexpr std::size_t SegmentFrames(unsigned rate) {
  return (10 * rate + 512) / 1024 * 1024;
}

// Joins in a stream of `frames`: one per boundary whose join window (±0.25 s) and the encoder's
// look-ahead after it (3 long blocks) the stream covers, once it has two segments at all.
std::size_t ExpectedJoins(unsigned rate, std::size_t frames) {
  if (frames < 2 * SegmentFrames(rate)) return 0;
  std::size_t joins = 0;
  while ((joins + 1) * SegmentFrames(rate) + rate / 4 + 3 * 2048 <= frames) ++joins;
  return joins;
}

VorbisEncoded EncodeSingle(const VbEncConfig& config, const std::vector<std::int16_t>& pcm) {
  ScopedEnv off("SONNETRIX_VORBIS_SEGMENTS", "0");
  return EncodeVorbis(config, pcm);
}

// What the segmenter reported: one entry per join made, per boundary where the earlier segment's
// instance took the next segment over, and the start of a fallback instance.
struct Join {
  long long granule = 0;
  bool identical = false;
  int attempt = 0;  // 0: found at once; 1, 2: after that many re-encodes; 3: after a take-over
};
struct Segmented {
  VorbisEncoded encoded;
  std::vector<Join> joins;
  std::vector<long long> takeOvers;
  std::vector<long long> fallbacks;
  bool probeMoved = false;  // the second segment moved before its first encode went far
};

Segmented EncodeSegmented(const VbEncConfig& config, const std::vector<std::int16_t>& pcm,
                          const char* threads = nullptr) {
  TempDir dir;
  const std::string report = dir / "joins.txt";
  ScopedEnv on("SONNETRIX_VORBIS_SEGMENTS", "1");
  ScopedEnv pool("SONNETRIX_VORBIS_THREADS", threads);
  ScopedEnv log("SONNETRIX_VORBIS_JOIN_REPORT", report.c_str());
  Segmented result;
  result.encoded = EncodeVorbis(config, pcm);
  std::ifstream in(report);
  std::string kind;
  while (in >> kind) {
    if (kind == "join") {
      Join join;
      int identical = 0;
      in >> join.granule >> identical >> join.attempt;
      join.identical = identical != 0;
      result.joins.push_back(join);
    } else if (kind == "probe") {
      long long phase = 0;
      int moved = 0;
      in >> phase >> moved;
      result.probeMoved = moved != 0;
    } else {
      long long at = 0;
      in >> at;
      (kind == "takeover" ? result.takeOvers : result.fallbacks).push_back(at);
    }
  }
  return result;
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

// Pink noise (Kellet's filter) under tones at 440 and 3000 Hz.
std::vector<std::int16_t> PinkNoiseAndTones(unsigned rate, unsigned channels, std::size_t frames) {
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
      const double t = double(i) / rate;
      pcm[i * channels + c] =
          Clip(pink + 0.25 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 3000 * t));
    }
  }
  return pcm;
}

// Full-scale clicks every 0.29 s on faint noise: short blocks all through.
std::vector<std::int16_t> Clicks(unsigned rate, unsigned channels, std::size_t frames) {
  std::vector<std::int16_t> pcm(frames * channels);
  Random random{777};
  const std::size_t period = rate * 29 / 100;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t phase = i % period;
    const double click = phase < 40 ? (phase % 2 ? -0.9 : 0.9) * (1.0 - phase / 40.0) : 0.0;
    for (unsigned c = 0; c < channels; ++c)
      pcm[i * channels + c] = Clip(click * (c ? 0.7 : 1.0) + 0.002 * random.Next());
  }
  return pcm;
}

// Silence, then loud noise and tones from the first nominal segment boundary on.
std::vector<std::int16_t> SilenceToLoudAtABoundary(unsigned rate, unsigned channels,
                                                   std::size_t frames) {
  std::vector<std::int16_t> pcm = PinkNoiseAndTones(rate, channels, frames);
  const std::size_t at = SegmentFrames(rate) * channels;
  for (std::size_t i = 0; i < at && i < pcm.size(); ++i) pcm[i] = 0;
  for (std::size_t i = at; i < pcm.size(); ++i) pcm[i] = Clip(pcm[i] * 2.5 / 32767);
  return pcm;
}

// Chords of decaying plucked notes with vibrato; loud for 15 s, then 30 dB quieter: the joins at
// 20 and 30 s come while the encoder's peak tracking still remembers the loud part.
std::vector<std::int16_t> MusicLoudThenQuiet(unsigned rate, unsigned channels, std::size_t frames) {
  std::vector<std::int16_t> pcm(frames * channels);
  static constexpr double kNotes[] = {220.0, 277.18, 329.63, 392.0, 440.0, 554.37, 659.26};
  const double beat = 0.45 * rate;
  Random random{99};
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    const auto index = static_cast<std::size_t>(double(i) / beat);
    const double since = std::fmod(double(i), beat) / rate;
    double v = 0;
    for (int n = 0; n < 3; ++n) {
      const double f = kNotes[(index * 3 + std::size_t(n) * 2) % 7] * (n == 0 ? 0.5 : 1.0);
      const double vibrato = 1 + 0.003 * std::sin(2 * M_PI * 5 * t);
      for (int h = 1; h <= 6; ++h)
        v += std::exp(-since * (2.0 + h)) * std::sin(2 * M_PI * f * h * vibrato * t) / (h * 3.0);
    }
    v = 0.5 * v + 0.003 * random.Next();
    if (t >= 15) v *= 0.0316;  // -30 dB
    for (unsigned c = 0; c < channels; ++c) pcm[i * channels + c] = Clip(c ? 0.85 * v : v);
  }
  return pcm;
}

// Pink noise and tones that drop by 30 dB half a second before the first nominal boundary: the
// encoder's peak tracking takes about five seconds to come down, so the second segment's fresh
// encoder meets the first one's state only well past the boundary.
std::vector<std::int16_t> DropBeforeABoundary(unsigned rate, unsigned channels,
                                              std::size_t frames) {
  std::vector<std::int16_t> pcm = PinkNoiseAndTones(rate, channels, frames);
  for (std::size_t i = (SegmentFrames(rate) - rate / 2) * channels; i < pcm.size(); ++i)
    pcm[i] = Clip(0.0316 * pcm[i] / 32767.0);
  return pcm;
}

// --- Reading the files back ---

struct OggPage {
  std::size_t offset = 0, size = 0;
  std::uint8_t flags = 0;
  std::int64_t granule = 0;
  std::uint32_t serial = 0, sequence = 0;
  bool audio = false;  // carries audio packets (not only headers)
};

// The pages of a file, or an empty list if it is not a plain run of whole pages.
std::vector<OggPage> Pages(const std::vector<std::uint8_t>& bytes) {
  std::vector<OggPage> pages;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 27 || std::memcmp(&bytes[at], "OggS", 4) != 0) return {};
    const std::uint8_t segments = bytes[at + 26];
    if (bytes.size() - at < 27u + segments) return {};
    std::size_t body = 0;
    for (int i = 0; i < segments; ++i) body += bytes[at + 27 + i];
    OggPage page;
    page.offset = at;
    page.size = 27 + segments + body;
    page.flags = bytes[at + 5];
    std::memcpy(&page.granule, &bytes[at + 6], 8);
    std::memcpy(&page.serial, &bytes[at + 14], 4);
    std::memcpy(&page.sequence, &bytes[at + 18], 4);
    page.audio = pages.size() >= 2;
    if (bytes.size() - at < page.size) return {};
    pages.push_back(page);
    at += page.size;
  }
  return pages;
}

std::string RunText(const std::string& command) {
  const ShellResult r = Shell(command);
  return r.status == 0 ? r.output : r.output + "(" + command + " failed)";
}

// What ffmpeg (decoding everything) and ogginfo have to say about the file: nothing, for a good
// one.
std::string Complaints(const std::string& path) {
  std::string text = RunText("ffmpeg -nostdin -v warning -i " + Quote(path) + " -f null -");
  std::istringstream info(RunText("ogginfo " + Quote(path)));
  for (std::string line; std::getline(info, line);) {
    if (line.find("WARNING") != std::string::npos || line.find("ERROR") != std::string::npos ||
        line.find("failed") != std::string::npos)
      text += line + "\n";
  }
  return text;
}

struct Decoded {
  std::string complaints;
  DecodedAudio audio;
};

Decoded DecodeOgg(const std::vector<std::uint8_t>& bytes) {
  TempDir dir;
  SaveBytes(dir / "x.ogg", bytes);
  return {Complaints(dir / "x.ogg"), DecodeFile(dir / "x.ogg")};
}

// Signal-to-noise ratio (dB) of `audio` against `source` over source frames [from, to).
double Snr(const std::vector<std::int16_t>& source, unsigned channels, const DecodedAudio& audio,
           std::size_t from, std::size_t to) {
  double signal = 0, noise = 0;
  for (unsigned c = 0; c < channels; ++c) {
    for (std::size_t i = from; i < to && i < audio.planes[c].size(); ++i) {
      const double s = source[i * channels + c] / 32768.0;
      const double d = audio.planes[c][i] - s;
      signal += s * s;
      noise += d * d;
    }
  }
  return 10 * std::log10(std::max(signal, 1e-20) / std::max(noise, 1e-20));
}

// The segmented file is one well-formed logical stream: one serial number, headers on pages of
// their own, granules never falling, the end marked on the last page only, where the granule is
// the exact length.
void ExpectOneStream(const std::vector<std::uint8_t>& bytes, std::size_t frames) {
  const std::vector<OggPage> pages = Pages(bytes);
  ASSERT_GE(pages.size(), 3u);
  std::int64_t granule = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const OggPage& page = pages[i];
    EXPECT_EQ(page.serial, pages[0].serial);
    EXPECT_EQ(page.sequence, i);
    EXPECT_EQ((page.flags & 0x02) != 0, i == 0) << "page " << i;  // beginning of stream
    EXPECT_EQ((page.flags & 0x04) != 0, i + 1 == pages.size());   // end of stream
    if (i < 2) {
      EXPECT_EQ(page.granule, 0) << "header page " << i;  // no audio there
    }
    if (page.granule != -1) {
      EXPECT_GE(page.granule, granule) << "page " << i;
      granule = page.granule;
    }
  }
  EXPECT_EQ(pages.back().granule, static_cast<std::int64_t>(frames));
}

// "granule:identical(attempt)" per join, for the test's record.
std::string JoinSummary(const Segmented& s) {
  std::string text = s.probeMoved ? "moved by the probe; " : "";
  for (const Join& join : s.joins) {
    text += std::to_string(join.granule) + (join.identical ? ":identical" : ":differs");
    if (join.attempt == 3) {
      text += "(after a take-over)";
    } else if (join.attempt) {
      text += "(retry " + std::to_string(join.attempt) + ")";
    }
    text += " ";
  }
  for (long long at : s.takeOvers) text += "takeover@" + std::to_string(at) + " ";
  for (long long start : s.fallbacks) text += "fallback@" + std::to_string(start) + " ";
  return text;
}

// Decodes both encodes and checks the segmented one against the single one: nothing to complain
// about, the exact length, and every sample the same: a join leaves the stream exactly as one
// instance codes it.
void ExpectAsGoodAsOneInstance(const Segmented& segmented, const VorbisEncoded& single,
                               const std::vector<std::int16_t>& pcm, unsigned rate,
                               unsigned channels) {
  ASSERT_EQ(segmented.encoded.error, VB_ERR_SUCCESSFUL);
  ASSERT_EQ(single.error, VB_ERR_SUCCESSFUL);
  EXPECT_LE(segmented.encoded.largestCall, segmented.encoded.bufferSize);
  const std::size_t frames = pcm.size() / channels;
  ExpectOneStream(segmented.encoded.bytes, frames);
  const Decoded a = DecodeOgg(segmented.encoded.bytes), b = DecodeOgg(single.bytes);
  ASSERT_TRUE(a.audio.ok && b.audio.ok) << a.audio.error << b.audio.error;
  EXPECT_EQ(a.complaints, "");
  EXPECT_EQ(b.complaints, "");
  EXPECT_EQ(a.audio.codec, "vorbis");
  EXPECT_EQ(a.audio.sampleRate, static_cast<int>(rate));
  EXPECT_EQ(a.audio.channels, static_cast<int>(channels));
  EXPECT_EQ(a.audio.frames(), frames);
  EXPECT_EQ(b.audio.frames(), frames);
  // The very bytes: the same packets, pages and serial number.
  EXPECT_TRUE(segmented.encoded.bytes == single.bytes) << JoinSummary(segmented);
  ASSERT_EQ(a.audio.planes.size(), b.audio.planes.size());
  for (std::size_t c = 0; c < a.audio.planes.size(); ++c) {
    const auto& x = a.audio.planes[c];
    const auto& y = b.audio.planes[c];
    const auto differ = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
    EXPECT_TRUE(differ.first == x.end() && differ.second == y.end())
        << "channel " << c << " first differs at frame " << (differ.first - x.begin()) << "; "
        << JoinSummary(segmented);
  }
}

// Every boundary got a join or a take-over, and no segment fell back for the rest of the stream.
void ExpectEveryBoundarySettled(const Segmented& s, unsigned rate, std::size_t frames) {
  EXPECT_EQ(s.joins.size() + s.takeOvers.size(), ExpectedJoins(rate, frames)) << JoinSummary(s);
  EXPECT_TRUE(s.fallbacks.empty()) << JoinSummary(s);
}

// --- Tests ---

struct SignalCase {
  const char* name;
  std::vector<std::int16_t> (*make)(unsigned rate, unsigned channels, std::size_t frames);
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

class VorbisSegmentedSignals : public testing::TestWithParam<SignalCase> {};

// 40 s: four segments (the last one takes the rest), three joins.
TEST_P(VorbisSegmentedSignals, SoundAsGoodAsOneInstance) {
  constexpr unsigned kRate = 44100, kChannels = 2;
  const std::vector<std::int16_t> pcm = GetParam().make(kRate, kChannels, 40 * kRate);
  const VbEncConfig config = Config(kRate, kChannels, 0.4f);
  const VorbisEncoded single = EncodeSingle(config, pcm);
  const Segmented segmented = EncodeSegmented(config, pcm);
  ExpectEveryBoundarySettled(segmented, kRate, pcm.size() / kChannels);
  EXPECT_GE(segmented.joins.size(), 2u) << JoinSummary(segmented);
  ExpectAsGoodAsOneInstance(segmented, single, pcm, kRate, kChannels);
  RecordProperty("joins", JoinSummary(segmented));
}

INSTANTIATE_TEST_SUITE_P(Signals, VorbisSegmentedSignals,
                         testing::Values(SignalCase{"PinkNoiseAndTones", PinkNoiseAndTones},
                                         SignalCase{"Clicks", Clicks},
                                         SignalCase{"SilenceToLoudAtABoundary",
                                                    SilenceToLoudAtABoundary},
                                         SignalCase{"MusicLoudThenQuiet", MusicLoudThenQuiet}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConfigCase {
  const char* name;
  std::uint32_t rate;
  std::uint32_t channels;
  float quality;
  std::size_t frames;
  bool oneInstance;  // encoded on one instance, with no joins
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
  *os << c.name;
}

class VorbisSegmentedConfigurations : public testing::TestWithParam<ConfigCase> {};

TEST_P(VorbisSegmentedConfigurations, SameSoundAsOneInstance) {
  const ConfigCase& c = GetParam();
  const std::vector<std::int16_t> pcm = PinkNoiseAndTones(c.rate, c.channels, c.frames);
  const VbEncConfig config = Config(c.rate, c.channels, c.quality);
  const VorbisEncoded single = EncodeSingle(config, pcm);
  const Segmented segmented = EncodeSegmented(config, pcm);
  ASSERT_EQ(segmented.encoded.error, VB_ERR_SUCCESSFUL);
  EXPECT_LE(segmented.encoded.largestCall, segmented.encoded.bufferSize);
  if (c.oneInstance) {
    EXPECT_TRUE(segmented.joins.empty());
    EXPECT_TRUE(segmented.encoded.bytes == single.bytes);
    return;
  }
  ExpectEveryBoundarySettled(segmented, c.rate, c.frames);
  ExpectAsGoodAsOneInstance(segmented, single, pcm, c.rate, c.channels);
  // Tones over pink noise: a file whose audio were shifted would lose them.
  const Decoded decoded = DecodeOgg(segmented.encoded.bytes);
  EXPECT_GT(Snr(pcm, c.channels, decoded.audio, 0, c.frames), 5.0);
  RecordProperty("joins", JoinSummary(segmented));
}

constexpr std::size_t kTwo44 = 2 * SegmentFrames(44100), kTwo48 = 2 * SegmentFrames(48000);

INSTANTIATE_TEST_SUITE_P(
    Table, VorbisSegmentedConfigurations,
    testing::Values(ConfigCase{"Stereo44kQ4JustShorter", 44100, 2, 0.4f, kTwo44 - 1, true},
                    ConfigCase{"Stereo44kQ4JustLonger", 44100, 2, 0.4f, kTwo44 + 1, false},
                    ConfigCase{"Mono44kQ1", 44100, 1, 0.1f, 31 * 44100, false},
                    ConfigCase{"Stereo44kQ10", 44100, 2, 1.0f, 25 * 44100, false},
                    ConfigCase{"Mono48kQ10JustLonger", 48000, 1, 1.0f, kTwo48 + 1, false},
                    ConfigCase{"Stereo48kQ1", 48000, 2, 0.1f, 25 * 48000, false},
                    ConfigCase{"Stereo48kQ4JustShorter", 48000, 2, 0.4f, kTwo48 - 1, true},
                    // Rates where the joins are not verified: one instance, as before.
                    ConfigCase{"Stereo32kOneInstance", 32000, 2, 0.4f, 25 * 32000, true},
                    ConfigCase{"Mono22kOneInstance", 22050, 1, 0.4f, 25 * 22050, true},
                    ConfigCase{"Stereo96kOneInstance", 96000, 2, 0.4f, 25 * 96000, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Full-scale noise at the highest quality, the most a stream can ask of the buffer: no call
// places more than the announced size, the final one included.
TEST(VorbisSegmentedBuffer, LargestOutputFitsTheAnnouncedBuffer) {
  std::vector<std::int16_t> pcm(23 * 48000 * 2);
  Random random{5};
  for (auto& s : pcm) s = static_cast<std::int16_t>(random.Next() * 32767);
  const Segmented segmented = EncodeSegmented(Config(48000, 2, 1.0f), pcm);
  ASSERT_EQ(segmented.encoded.error, VB_ERR_SUCCESSFUL);
  EXPECT_LE(segmented.encoded.largestCall, segmented.encoded.bufferSize);
  // Instances fed full-scale white noise rarely agree on their block grids: segments may well be
  // taken over by the one before, which must fit as well.
  ExpectEveryBoundarySettled(segmented, 48000, 23 * 48000);
  RecordProperty("joins", JoinSummary(segmented));
  const Decoded decoded = DecodeOgg(segmented.encoded.bytes);
  ASSERT_TRUE(decoded.audio.ok) << decoded.audio.error;
  EXPECT_EQ(decoded.complaints, "");
  EXPECT_EQ(decoded.audio.frames(), 23u * 48000);
}

// The bytes depend on the audio only: any pool size, and any run, gives the same file. A pool of
// one thread encodes on one instance, with no joins at all.
TEST(VorbisSegmentedDeterminism, SameBytesWithAnyPoolSize) {
  const std::vector<std::int16_t> pcm = MusicLoudThenQuiet(44100, 2, 33 * 44100);
  const VbEncConfig config = Config(44100, 2, 0.4f);
  const Segmented one = EncodeSegmented(config, pcm, "2");
  ASSERT_EQ(one.encoded.error, VB_ERR_SUCCESSFUL);
  ExpectEveryBoundarySettled(one, 44100, 33 * 44100);
  EXPECT_GE(one.joins.size(), 1u) << JoinSummary(one);
  for (const char* threads : {"1", "8", "2"}) {
    const Segmented other = EncodeSegmented(config, pcm, threads);
    ASSERT_EQ(other.encoded.error, VB_ERR_SUCCESSFUL);
    EXPECT_TRUE(other.encoded.bytes == one.encoded.bytes) << threads << " threads";
    if (std::string(threads) == "1") {
      EXPECT_TRUE(other.joins.empty() && other.takeOvers.empty()) << JoinSummary(other);
    }
  }
}

// A click inside a segment moves its block grid, so the join after it needs a retry that moves
// every later segment; with a large pool those are in flight already and start again. The bytes
// must not depend on that.
TEST(VorbisSegmentedDeterminism, AMoveMidStreamGivesTheSameBytesWithAnyPoolSize) {
  constexpr unsigned kRate = 44100, kChannels = 2;
  const std::size_t frames = 45 * kRate;
  std::vector<std::int16_t> pcm = PinkNoiseAndTones(kRate, kChannels, frames);
  // Five full-scale bursts, 68 ms apart, from 14.2 s: inside the second segment.
  for (std::size_t burst = 0; burst < 5; ++burst) {
    const std::size_t at = kRate * 142 / 10 + burst * 3000;
    for (std::size_t i = 0; i < 88; ++i) {
      for (unsigned c = 0; c < kChannels; ++c)
        pcm[(at + i) * kChannels + c] = i % 44 < 22 ? 31000 : -31000;
    }
  }
  const VbEncConfig config = Config(kRate, kChannels, 0.4f);
  const Segmented one = EncodeSegmented(config, pcm, "2");
  ASSERT_EQ(one.joins.size(), ExpectedJoins(kRate, frames)) << JoinSummary(one);
  ASSERT_GE(one.joins.size(), 3u);
  // The first join always moves (the stream's own onset); the bursts move the second one, and
  // the segments after it, started again where the move puts them, join at once.
  EXPECT_GE(one.joins[1].attempt, 1) << JoinSummary(one);
  for (std::size_t j = 2; j < one.joins.size(); ++j)
    EXPECT_EQ(one.joins[j].attempt, 0) << JoinSummary(one);
  for (const char* threads : {"1", "8"}) {
    const Segmented other = EncodeSegmented(config, pcm, threads);
    EXPECT_TRUE(other.encoded.bytes == one.encoded.bytes) << threads << " threads";
  }
  ExpectAsGoodAsOneInstance(one, EncodeSingle(config, pcm), pcm, kRate, kChannels);
}

// The safety net. A join search that fails is tried again on the later segment encoded with a
// longer warm-up, then with its start moved to the earlier one's grid; when that fails too, the
// earlier segment's instance takes the later segment over (and is joined to it later where their
// states meet, which the hook rejects here too), and the next boundary is joined as usual.
// Whatever happens, the stream is the one instance's.
TEST(VorbisSegmentedRetries, RetryAndTakeOverGiveTheOneInstanceStream) {
  constexpr unsigned kRate = 44100, kChannels = 2;
  const std::size_t frames = 32 * kRate;
  const std::vector<std::int16_t> pcm = Clicks(kRate, kChannels, frames);
  const VbEncConfig config = Config(kRate, kChannels, 0.4f);
  const VorbisEncoded single = EncodeSingle(config, pcm);
  ASSERT_GE(ExpectedJoins(kRate, frames), 2u);
  {
    ScopedEnv reject("SONNETRIX_VORBIS_REJECT_JOINS", "1");
    const Segmented retried = EncodeSegmented(config, pcm);
    ASSERT_EQ(retried.joins.size(), ExpectedJoins(kRate, frames)) << JoinSummary(retried);
    for (const Join& join : retried.joins) EXPECT_EQ(join.attempt, 1);
    ExpectEveryBoundarySettled(retried, kRate, frames);
    ExpectAsGoodAsOneInstance(retried, single, pcm, kRate, kChannels);
  }
  {
    ScopedEnv reject("SONNETRIX_VORBIS_REJECT_JOINS", "99");
    const Segmented takenOver = EncodeSegmented(config, pcm);
    EXPECT_TRUE(takenOver.joins.empty()) << JoinSummary(takenOver);
    ExpectEveryBoundarySettled(takenOver, kRate, frames);
    ExpectAsGoodAsOneInstance(takenOver, single, pcm, kRate, kChannels);
  }
  {
    // Only the first join is made; every later segment is taken over.
    ScopedEnv after("SONNETRIX_VORBIS_REJECT_JOINS_AFTER", "1");
    ScopedEnv all("SONNETRIX_VORBIS_REJECT_JOINS", "99");
    const Segmented late = EncodeSegmented(config, pcm);
    EXPECT_EQ(late.joins.size(), 1u) << JoinSummary(late);
    ExpectEveryBoundarySettled(late, kRate, frames);
    ExpectAsGoodAsOneInstance(late, single, pcm, kRate, kChannels);
  }
}

std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

struct OpenStream {
  Opened o;
  std::vector<std::uint8_t> output, bytes;

  explicit OpenStream(const VbEncConfig& config) : o(Open(config)) { output.resize(o.bufferSize); }
  // In calls of `step` samples (all channels), or of the announced size.
  void Feed(const std::vector<std::int16_t>& pcm, std::size_t from, std::size_t to,
            std::size_t step = 0) {
    std::uint32_t written = 0;
    step = step != 0 ? step : o.samples;
    for (std::size_t at = from; at < to; at += step) {
      const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(step, to - at));
      ASSERT_EQ(Lib().write(o.stream, count, pcm.data() + at, output.data(), &written),
                VB_ERR_SUCCESSFUL);
      bytes.insert(bytes.end(), output.begin(), output.begin() + written);
    }
  }
  void Close() {
    std::uint32_t written = 0;
    ASSERT_EQ(Lib().close(o.stream, output.data(), &written), VB_ERR_SUCCESSFUL);
    bytes.insert(bytes.end(), output.begin(), output.begin() + written);
  }
};

// A stream closed mid-file (what the adapter does when a conversion is cancelled) ends there with
// a whole file; the pool goes on for the streams still open and its threads end with the last one.
TEST(VorbisSegmentedStreams, CloseMidFileAndPoolLifetime) {
  ScopedEnv on("SONNETRIX_VORBIS_SEGMENTS", "1");
  ScopedEnv pool("SONNETRIX_VORBIS_THREADS", "2");
  // ThreadSanitizer's runtime starts a helper thread with the process's first thread: start one
  // first, so that only the pool's threads are counted.
  std::thread([] {}).join();
  const std::size_t baseline = ThreadCount();
  const std::vector<std::int16_t> pcm = PinkNoiseAndTones(44100, 2, 45 * 44100);
  const VbEncConfig config = Config(44100, 2, 0.4f);

  OpenStream cut(config), whole(config);
  const std::size_t cutAt = 2 * (27 * 44100 + 123);
  cut.Feed(pcm, 0, cutAt);
  whole.Feed(pcm, 0, pcm.size() / 2);
  EXPECT_GT(ThreadCount(), baseline);
  cut.Close();
  EXPECT_GT(ThreadCount(), baseline) << "the pool must stay for the open stream";
  whole.Feed(pcm, pcm.size() / 2, pcm.size());
  whole.Close();
  EXPECT_EQ(ThreadCount(), baseline);

  const std::vector<std::int16_t> head(pcm.begin(), pcm.begin() + std::ptrdiff_t(cutAt));
  Segmented partial;
  partial.encoded.bytes = cut.bytes;
  ExpectAsGoodAsOneInstance(partial, EncodeSingle(config, head), head, 44100, 2);
  Segmented full;
  full.encoded.bytes = whole.bytes;
  ExpectAsGoodAsOneInstance(full, EncodeSingle(config, pcm), pcm, 44100, 2);

  // A stream closed before two segments arrived is one plain instance, and lets its threads go.
  OpenStream shortStream(config);
  shortStream.Feed(pcm, 0, 2 * 3 * 44100);
  shortStream.Close();
  EXPECT_EQ(ThreadCount(), baseline);
  const std::vector<std::int16_t> shortPcm(pcm.begin(), pcm.begin() + 2 * 3 * 44100);
  EXPECT_TRUE(shortStream.bytes == EncodeSingle(config, shortPcm).bytes);
}

// By default a stream alone in the process is segmented, and one opened while another is open is
// encoded on one instance, since the cores are busy with the other: the same bytes either way.
TEST(VorbisSegmentedStreams, ByDefaultOnlyALoneStreamIsSegmented) {
  const std::vector<std::int16_t> pcm = PinkNoiseAndTones(44100, 2, 25 * 44100);
  const VbEncConfig config = Config(44100, 2, 0.4f);
  const VorbisEncoded single = EncodeSingle(config, pcm);
  TempDir dir;
  const std::string report = dir / "joins.txt";
  ScopedEnv byDefault("SONNETRIX_VORBIS_SEGMENTS", nullptr);
  ScopedEnv pool("SONNETRIX_VORBIS_THREADS", "2");
  ScopedEnv log("SONNETRIX_VORBIS_JOIN_REPORT", report.c_str());
  const auto joinsReported = [&report] {
    std::ifstream in(report);
    std::size_t joins = 0;
    for (std::string line; std::getline(in, line);) joins += line.rfind("join ", 0) == 0;
    std::filesystem::remove(report);
    return joins;
  };
  OpenStream lone(config);
  lone.Feed(pcm, 0, pcm.size());
  lone.Close();
  EXPECT_EQ(joinsReported(), ExpectedJoins(44100, 25 * 44100));
  EXPECT_TRUE(lone.bytes == single.bytes);

  OpenStream first(config), beside(config);
  beside.Feed(pcm, 0, pcm.size());
  beside.Close();
  first.Close();
  EXPECT_EQ(joinsReported(), 0u);
  EXPECT_TRUE(beside.bytes == single.bytes);
}

// Where the later segment's encoder has not met the earlier one's state within the join window,
// the earlier one takes the segment over, and the two are joined where they do meet, once both
// are encoded: the join comes late, the stream is still the one instance's.
TEST(VorbisSegmentedRetries, ADropJoinsLateWithTheSameBytes) {
  constexpr unsigned kRate = 44100, kChannels = 2;
  const std::size_t frames = 32 * kRate;
  const std::vector<std::int16_t> pcm = DropBeforeABoundary(kRate, kChannels, frames);
  const VbEncConfig config = Config(kRate, kChannels, 0.4f);
  const Segmented segmented = EncodeSegmented(config, pcm);
  ExpectEveryBoundarySettled(segmented, kRate, frames);
  const auto late = std::count_if(segmented.joins.begin(), segmented.joins.end(),
                                  [](const Join& join) { return join.attempt == 3; });
  EXPECT_GE(late, 1) << JoinSummary(segmented);
  ExpectAsGoodAsOneInstance(segmented, EncodeSingle(config, pcm), pcm, kRate, kChannels);
  RecordProperty("joins", JoinSummary(segmented));
  // Cut while the take-over and the segment's own encode are both under way (just past the second
  // boundary, before either has all its input), and later: both end there.
  for (const std::size_t cut : {2 * SegmentFrames(kRate) + 5000, std::size_t{kRate * 21 + 77}}) {
    const std::vector<std::int16_t> head(pcm.begin(),
                                         pcm.begin() + std::ptrdiff_t(cut * kChannels));
    const Segmented cutShort = EncodeSegmented(config, head);
    ExpectAsGoodAsOneInstance(cutShort, EncodeSingle(config, head), head, kRate, kChannels);
    RecordProperty("cut at " + std::to_string(cut), JoinSummary(cutShort));
  }
}

// Take-overs, like joins, depend on the audio alone: the same bytes with any pool, and with the
// input cut into calls of any size.
TEST(VorbisSegmentedRetries, TakeOverGivesTheSameBytesWithAnyPoolAndCalls) {
  const std::vector<std::int16_t> pcm = Clicks(44100, 2, 32 * 44100);
  const VbEncConfig config = Config(44100, 2, 0.4f);
  ScopedEnv after("SONNETRIX_VORBIS_REJECT_JOINS_AFTER", "1");
  ScopedEnv all("SONNETRIX_VORBIS_REJECT_JOINS", "99");
  const Segmented late = EncodeSegmented(config, pcm, "2");
  ASSERT_GE(late.takeOvers.size(), 1u) << JoinSummary(late);
  ScopedEnv on("SONNETRIX_VORBIS_SEGMENTS", "1");
  for (const char* threads : {"1", "8"}) {
    ScopedEnv pool("SONNETRIX_VORBIS_THREADS", threads);
    OpenStream odd(config);
    odd.Feed(pcm, 0, pcm.size(), 2 * 100);
    odd.Close();
    EXPECT_TRUE(odd.bytes == late.encoded.bytes) << threads << " threads";
  }
}

// The converter gives the same bytes converting one file at a time or four at once (four streams
// on one pool of two threads); each file loads and unloads vorbis.so, and its threads with it.
TEST(VorbisSegmentedCli, SameBytesWithAnyJobCount) {
  TempDir dir;
  std::vector<std::string> inputs;
  const std::size_t frames = 2 * SegmentFrames(44100);
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned channels = i % 2 ? 1 : 2;
    const std::string path = dir / ("f" + std::to_string(i) + ".wav");
    RiffBuilder()
        .Preamble()
        .Fmt(1, std::uint16_t(channels), 44100, 16)
        .Data(LittleEndianBytes(i < 2 ? MusicLoudThenQuiet(44100, channels, frames + 4410 * i)
                                      : Clicks(44100, channels, frames + 4410 * i)))
        .Save(path);
    inputs.push_back(path);
  }
  std::vector<std::string> outputs[2];
  for (int run = 0; run < 2; ++run) {
    const std::string out = dir / ("out" + std::to_string(run));
    std::filesystem::create_directory(out);
    std::vector<std::string> args = {"-f", "ogg", "-q", "4", "--quiet", "-j", run == 0 ? "1" : "4",
                                     "-o", out};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const ShellResult r = RunCliInShell("SONNETRIX_VORBIS_THREADS=2", args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    for (unsigned i = 0; i < 4; ++i)
      outputs[run].push_back(ReadFileBytes(out + "/f" + std::to_string(i) + ".ogg"));
  }
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_GT(outputs[0][i].size(), 50000u);
    EXPECT_TRUE(outputs[0][i] == outputs[1][i]) << "file " << i;
  }
}

}  // namespace
}  // namespace sonnetrix::test
