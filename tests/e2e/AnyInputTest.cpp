// Audio files beyond 8/16-bit PCM WAV (written here by sox and FFmpeg) converted by the worker
// and the command-line converter through the real encoder libraries, decoded back with FFmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <sstream>

#include "conversion/ConvertThread.h"
#include "platform/Messages.h"
#include "support/ChildProcess.h"
#include "support/Decode.h"
#include "support/NullObserver.h"
#include "support/TagFixtures.h"
#include "support/WavFixture.h"

namespace sonnetrix {
namespace {

using test::FlacFramesStart;

namespace fs = std::filesystem;
using test::Quote;

constexpr double kSeconds = 1.5;
constexpr double kTone = 1000;
constexpr double kLevel = 0.5 / std::numbers::sqrt2;  // RMS of the sources' half-scale tone

// ASSERT_EQ returns from Make alone: the failure is recorded with the command and its output, but
// the calling test runs on.
void Make(const std::string& command) {
  const test::ShellResult r = test::Shell(command);
  ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
}

// sox's synth: a half-scale tone of kSeconds.
std::string Sox(const std::string& out, const std::string& options, int rate = 44100,
                int channels = 2) {
  // -D turns dither off, so the samples are the plain rounded tone. The options after -n, the null
  // input, describe the output file.
  return "sox -D -q -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " +
         options + " " + Quote(out) + " synth " + std::to_string(kSeconds) + " sine 1000 vol 0.5";
}

// FFmpeg's aevalsrc: one expression per channel of `layout`.
std::string Ffmpeg(const std::string& out, const std::string& expressions,
                   const std::string& layout, const std::string& options,
                   double seconds = kSeconds) {
  // The expressions are separated by '|' and contain parentheses; Quote keeps the shell from
  // acting on either.
  return "ffmpeg -nostdin -v error -y -f lavfi -i " +
         Quote("aevalsrc=" + expressions + ":c=" + layout +
               ":s=44100:d=" + std::to_string(seconds)) +
         " " + options + " " + Quote(out);
}

const std::string kHalfTone = "0.5*sin(2*PI*1000*t)";

// Sets the valid bits of a WAVE_FORMAT_EXTENSIBLE header to `bits`.
void SetValidBits(const std::string& path, std::uint16_t bits) {
  // Opening with both in and out keeps the contents, so only the two patched bytes change.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string head(64, '\0');
  file.read(head.data(), head.size());
  const std::size_t fmt = head.find("fmt ");
  ASSERT_NE(fmt, std::string::npos);
  // 0xFFFE is the tag of the extensible format. A plain 16-byte format body has no valid-bits
  // field, and the write below would land in the chunk after it, so such a file stops here.
  ASSERT_EQ(static_cast<unsigned char>(head[fmt + 8 + 0]) |
                static_cast<unsigned char>(head[fmt + 8 + 1]) << 8,
            0xFFFE);
  // In the body, 16 fixed bytes and the 2-byte extension size come before the valid bits. With
  // "fmt " at offset 12 the field is at 38, and 20 bits are stored as 0x14 0x00. The seek is also
  // what lets the stream change from reading to writing.
  file.seekp(static_cast<std::streamoff>(fmt + 8 + 18));
  file.put(static_cast<char>(bits & 0xFF)).put(static_cast<char>(bits >> 8));
}

// Measures one frequency by a single Fourier sum. A sine of amplitude A adds up to a magnitude of
// about A * N / 2 over N samples, hence the factor 2 / N; other tones nearly cancel over many
// periods. `from` skips the start of the sound and must be less than the number of samples.
double ToneAmplitude(const std::vector<float>& samples, double frequency, int rate,
                     std::size_t from) {
  std::complex<double> sum;
  for (std::size_t n = from; n < samples.size(); ++n) {
    sum +=
        double(samples[n]) * std::polar(1.0, -2 * std::numbers::pi * frequency * double(n) / rate);
  }
  return 2 * std::abs(sum) / double(samples.size() - from);
}

// One output format under test: the extension its file gets, the setting that selects it and the
// codec name expected from decoding that file.
struct Output {
  const char* extension;
  AudioFormat format;
  const char* codec;
};
const Output kOutputs[] = {{"mp3", AudioFormat::MP3, "mp3"},
                           {"wma", AudioFormat::WMA, "wmav2"},
                           {"ogg", AudioFormat::OGG, "vorbis"}};

// Converts `path` with the worker; the messages it showed.
std::vector<RecordingMessages::Entry> Convert(const std::string& path, AudioFormat format,
                                              int downmix = 0, int anyAudio = 1) {
  RecordingMessages messages;
  // Declared after `messages`, so it is destroyed before the recorder it was given.
  ScopedMessageService scoped(messages);
  test::NullObserver observer;
  TConvertThread worker(true, observer);
  worker.InputPaths = {path};
  worker.Settings.OutputFormat = format;
  worker.Settings.MP3Bitrate = 6;  // 320 kbit/s: levels and balance measured, not the codec
  // With the default arguments wide input is admitted and surround is mixed to mono; the tests
  // that need other rules pass their own values.
  worker.Settings.More.AnyAudioInput = anyAudio;
  worker.Settings.More.DownmixToStereo = downmix;
  // Run is called directly, and messages and output are looked at only after it has returned.
  worker.Run();
  return messages.Entries();
}

// Runs 15 sources through three formats, 45 conversions, and judges each by its decoded sound:
// codec, rate, channels, length, pitch and level.
TEST(AnyInput, EveryContainerAndEncodingConvertsToEveryFormat) {
  struct Case {
    const char* name;
    const char* file;
    // Returns the command that writes the file at the given path; it is run later, by Make. Some
    // of the lambdas hold references to the expression strings below, which must therefore outlive
    // the table.
    std::function<std::string(const std::string&)> write;
    int rate, channels, outChannels;
    std::uint16_t validBits = 0;  // patched into the extensible header when not 0
  };
  // The channels are identical so that mixing keeps the level: six times 0.5 divided by 6 is 0.5
  // again. This lets the 5.1 case share the level check with the others.
  const std::string stereo = kHalfTone + "|" + kHalfTone;
  const std::string six = stereo + "|" + stereo + "|" + stereo;
  const std::vector<Case> cases = {
      {"WAV 24-bit", "pcm24.wav", [](auto o) { return Sox(o, "-t wavpcm -e signed -b 24"); }, 44100,
       2, 2},
      {"WAV 32-bit integer", "pcm32.wav",
       [](auto o) { return Sox(o, "-t wavpcm -e signed -b 32"); }, 44100, 2, 2},
      {"WAV float 32", "float32.wav",
       [](auto o) { return Sox(o, "-t wavpcm -e floating-point -b 32"); }, 44100, 2, 2},
      {"WAV float 64", "float64.wav",
       [](auto o) { return Sox(o, "-t wavpcm -e floating-point -b 64"); }, 44100, 2, 2},
      {"extensible 24-bit", "ext24.wav",
       [&](auto o) { return Ffmpeg(o, stereo, "stereo", "-c:a pcm_s24le"); }, 44100, 2, 2},
      {"extensible float", "extfloat.wav",
       [&](auto o) { return Ffmpeg(o, stereo, "stereo", "-c:a pcm_f32le"); }, 44100, 2, 2},
      {"20 valid bits in 24", "valid20.wav",
       [&](auto o) { return Ffmpeg(o, stereo, "stereo", "-c:a pcm_s24le"); }, 44100, 2, 2, 20},
      {"RF64 24-bit", "rf64.wav",
       [&](auto o) { return Ffmpeg(o, stereo, "stereo", "-c:a pcm_s24le -rf64 always"); }, 44100, 2,
       2},
      {"Wave64 float", "float.w64",
       [&](auto o) { return Ffmpeg(o, stereo, "stereo", "-c:a pcm_f32le -f w64"); }, 44100, 2, 2},
      {"AIFF 16-bit mono", "mono16.aiff", [](auto o) { return Sox(o, "-b 16", 44100, 1); }, 44100,
       1, 1},
      {"AIFF 24-bit", "pcm24.aiff", [](auto o) { return Sox(o, "-b 24"); }, 44100, 2, 2},
      {"AIFC float", "float.aifc", [](auto o) { return Sox(o, "-e floating-point -b 32"); }, 44100,
       2, 2},
      {"FLAC 16-bit", "pcm16.flac", [](auto o) { return Sox(o, "-b 16"); }, 44100, 2, 2},
      {"FLAC 24-bit 48 kHz", "pcm24.flac", [](auto o) { return Sox(o, "-b 24", 48000); }, 48000, 2,
       2},
      {"5.1 24-bit mixed to mono", "surround.wav",
       [&](auto o) { return Ffmpeg(o, six, "5.1", "-c:a pcm_s24le"); }, 44100, 6, 1},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir / c.file;
    Make(c.write(source));
    // Done before the conversions, as the patch changes the source itself: samples stored in 24
    // bits are then declared to have 20 valid ones.
    if (c.validBits) SetValidBits(source, c.validBits);
    for (const Output& out : kOutputs) {
      SCOPED_TRACE(out.extension);
      // The expected list is empty, so any message the worker shows fails the case.
      EXPECT_EQ(Convert(source, out.format), std::vector<RecordingMessages::Entry>{});
      // The output stands beside the source with its extension swapped: pcm24.wav gives pcm24.mp3.
      const std::string output = fs::path(source).replace_extension(out.extension).string();
      const test::DecodedAudio audio = test::DecodeFile(output);
      // Stops the test here, because the checks below index into the decoded planes.
      ASSERT_TRUE(audio.ok) << audio.error;
      EXPECT_EQ(audio.codec, out.codec);
      // The WMA library always writes 44.1 kHz stereo.
      const bool wma = out.format == AudioFormat::WMA;
      // Among these sources the fixed WMA layout matters for the 48 kHz FLAC (rate) and for the
      // mono AIFF and the 5.1 file (channels).
      EXPECT_EQ(audio.sampleRate, wma ? 44100 : c.rate);
      EXPECT_EQ(audio.channels, wma ? 2 : c.outChannels);
      // Leaves room for the padding of encoders that work in whole frames: an MP3 frame of 1152
      // samples lasts 26 ms at 44.1 kHz, so 0.1 s is nearly four of them.
      EXPECT_NEAR(audio.decodedSeconds(), kSeconds, 0.1);
      EXPECT_NEAR(test::DominantFrequency(audio.planes[0], audio.sampleRate), kTone, 3.0);
      // Only the middle half is measured, away from the encoder's delay and padding at both ends.
      // Of 66150 frames these are 16537 up to 49612.
      const std::vector<float> middle(audio.planes[0].begin() + audio.frames() / 4,
                                      audio.planes[0].begin() + audio.frames() * 3 / 4);
      // The difference in decibels: 0.5 dB either way admits an RMS from about 0.334 to 0.375
      // around the expected 0.354.
      EXPECT_NEAR(20 * std::log10(test::Rms(middle) / kLevel), 0.0, 0.5);
      // pcm24.wav, pcm24.aiff and pcm24.flac share their output names. Removing each output keeps
      // a later case from passing on the file of an earlier one.
      fs::remove(output);
    }
  }
}

// A different tone in each channel of a 5.1 file: 300 FL, 500 FR, 700 C, 60 LFE, 900 BL, 1100 BR.
TEST(AnyInput, SurroundMixesToStereoWithTheStandardBalance) {
  test::TempDir dir;
  const std::string surround = dir / "surround.wav";
  const double tones[] = {300, 500, 700, 60, 900, 1100};
  std::string expressions;
  for (double f : tones) {
    // Gives "0.2*sin(2*PI*300*t)|0.2*sin(2*PI*500*t)|..." in the channel order of the layout. A
    // tone's frequency thus tells which input channel it came from.
    expressions += (expressions.empty() ? "" : "|") + std::string("0.2*sin(2*PI*") +
                   std::to_string(int(f)) + "*t)";
  }
  Make(Ffmpeg(surround, expressions, "5.1", "-c:a pcm_s24le", 2.0));

  // Centre and surrounds enter at k = 0.707, and norm = 2.414 scales the sum back. A front channel
  // gets 0.414 and the other two 0.293 each, which add up to 1, so a full-scale input cannot
  // exceed full scale.
  const double k = std::sqrt(0.5), norm = 1 + 2 * k;
  struct Case {
    const char* name;
    int downmix;
    int channels;
    // Expected amplitude of each tone in each output channel.
    std::vector<std::array<double, 6>> gains;
  };
  // The stereo rows give the LFE channel no share, while the mono mix is the plain average of all
  // six channels, LFE included.
  const Case cases[] = {
      {"stereo",
       1,
       2,
       {{1 / norm, 0, k / norm, 0, k / norm, 0}, {0, 1 / norm, k / norm, 0, 0, k / norm}}},
      {"mono, as before", 0, 1, {{1 / 6.0, 1 / 6.0, 1 / 6.0, 1 / 6.0, 1 / 6.0, 1 / 6.0}}},
  };
  // Both cases write surround.mp3, so each result is decoded before the next conversion replaces
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(surround, AudioFormat::MP3, c.downmix),
              std::vector<RecordingMessages::Entry>{});
    const test::DecodedAudio audio = test::DecodeFile(dir / "surround.mp3");
    ASSERT_TRUE(audio.ok) << audio.error;
    // The loop below indexes the planes and the gains by channel, so a wrong count must end the
    // test.
    ASSERT_EQ(audio.channels, c.channels);
    for (int ch = 0; ch < c.channels; ++ch) {
      for (std::size_t t = 0; t < 6; ++t) {
        // Of the six tones only the 60 Hz one of the LFE channel is left out.
        if (tones[t] < 100) continue;  // the encoder's own low cut
        SCOPED_TRACE("channel " + std::to_string(ch) + ", tone " + std::to_string(tones[t]));
        // For example, 300 Hz in the left stereo channel should come out at 0.2 * 0.414 = 0.083,
        // 700 Hz at 0.059, and every measured tone of the mono mix at 0.033.
        const double expected = 0.2 * c.gains[ch][t];
        // Starting at sample 4410 leaves out the first 0.1 s at 44.1 kHz, where the encoder's
        // delay lies.
        const double got = ToneAmplitude(audio.planes[ch], tones[t], audio.sampleRate, 4410);
        // A zero gain allows no ratio in decibels, so leakage gets an absolute limit: 0.002 is 1%
        // of the source tone, or 40 dB below it.
        if (expected == 0) {
          EXPECT_LT(got, 0.002);
        } else {
          EXPECT_NEAR(20 * std::log10(got / expected), 0.0, 0.5);
        }
      }
    }
  }
}

TEST(AnyInput, ClassicFilesKeepTheirBytes) {
  // 16-bit six-channel and stereo files convert exactly as before whatever AnyAudioInput says,
  // and the six-channel one as a mono mix unless it is mixed to stereo. (The WMA container
  // carries a file id of its own: its decoded sound is compared.)
  test::TempDir dir;
  // The order matters: both rounds write classic.wav, and the check after the loop needs the
  // six-channel file that the last round leaves.
  for (unsigned channels : {2u, 6u}) {
    SCOPED_TRACE(channels);
    const std::string wav = dir / "classic.wav";
    test::WriteToneWav(wav, 44100, channels, 16, 1.0, 440);
    for (const Output& out : kOutputs) {
      SCOPED_TRACE(out.extension);
      const std::string output = dir / (std::string("classic.") + out.extension);
      ASSERT_EQ(Convert(wav, out.format, 0, 0), std::vector<RecordingMessages::Entry>{});
      // Must be read now, since the second conversion writes to the same path.
      const std::string before = test::ReadFileBytes(output);
      const test::DecodedAudio decodedBefore = test::DecodeFile(output);
      ASSERT_EQ(Convert(wav, out.format, 0, 1), std::vector<RecordingMessages::Entry>{});
      if (out.format != AudioFormat::WMA) {
        // Comparing inside EXPECT_TRUE keeps a failure from printing both files byte by byte.
        EXPECT_TRUE(test::ReadFileBytes(output) == before);
      } else {
        EXPECT_TRUE(test::DecodeFile(output).planes == decodedBefore.planes);
      }
    }
  }
  // AnyAudioInput is 0 here, which shows that the stereo mix does not depend on it: the
  // six-channel file comes out with two channels instead of one.
  ASSERT_EQ(Convert(dir / "classic.wav", AudioFormat::OGG, 1, 0),
            std::vector<RecordingMessages::Entry>{});
  EXPECT_EQ(test::DecodeFile(dir / "classic.ogg").channels, 2);
}

// Converts the same four quiet files three times and compares the results byte for byte.
TEST(AnyInputCli, DitheredOutputIsTheSameOnEveryRunAndAnyJobs) {
  test::TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(dir / ("quiet" + std::to_string(i) + ".wav"));
    // At -90 dB the tone peaks at about one 16-bit step (32768 * 10^-4.5 is 1.04), so a difference
    // in dither would weigh heavily. The four files differ in pitch: 300, 500, 700 and 900 Hz.
    Make("sox -D -q -n -r 44100 -c 2 -b 24 " + Quote(files.back()) + " synth 1 sine " +
         std::to_string(300 + 200 * i) + " vol -90dB");
  }
  std::vector<std::string> outputs;
  // The first two runs differ in the number of jobs, the last two are plain repeats.
  for (const char* jobs : {"1", "4", "4"}) {
    // Each run gets a folder of its own, out0 to out2, named by the number of results so far.
    const std::string out = dir / ("out" + std::to_string(outputs.size()));
    std::vector<std::string> args = {"-f", "mp3", "-j", jobs, "-o", out};
    args.insert(args.end(), files.begin(), files.end());
    const test::CliResult r = test::RunCli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string all;
    // Joined by file number, so the order in which parallel jobs finish plays no part.
    for (int i = 0; i < 4; ++i) {
      all += test::ReadFileBytes(out + "/quiet" + std::to_string(i) + ".mp3");
    }
    // Empty results would compare equal below and prove nothing.
    ASSERT_GT(all.size(), 1000u);
    outputs.push_back(all);
  }
  EXPECT_TRUE(outputs[0] == outputs[1]);
  EXPECT_TRUE(outputs[1] == outputs[2]);
}

TEST(AnyInputCli, FloatBeyondFullScaleIsClippedWithOneWarning) {
  test::TempDir dir;
  const std::string loud = dir / "loud.wav";
  // Float samples can hold a peak of 1.5; integer PCM would have cut it off in the source already.
  Make(Ffmpeg(loud, "1.5*sin(2*PI*1000*t)", "mono", "-c:a pcm_f32le", 1.0));
  const test::CliResult r = test::RunCli({"-f", "mp3", loud});
  ASSERT_EQ(r.status, 0) << r.err;
  // Exactly one mention: the clipped samples are summed up in a single warning.
  EXPECT_EQ(test::CountOf(r.err, "clipped"), 1u) << r.err;
  // 1 - (2/pi) asin(2/3) of 44100 samples lie beyond full scale: 23600 or so.
  const std::string warning = loud + ": warning: ";
  const std::size_t at = r.err.find(warning);
  ASSERT_NE(at, std::string::npos) << r.err;
  // stod reads the number right after the prefix and stops at the text behind it. Without a number
  // there it throws, which fails the test as well.
  EXPECT_NEAR(std::stod(r.err.substr(at + warning.size())), 23600, 100) << r.err;
  EXPECT_TRUE(test::Contains(r.err, "samples were beyond full scale and clipped")) << r.err;
  const test::DecodedAudio audio = test::DecodeFile(dir / "loud.mp3");
  ASSERT_TRUE(audio.ok) << audio.error;
  // Clipping a sine symmetrically adds odd harmonics, but the fundamental stays the strongest.
  EXPECT_NEAR(test::DominantFrequency(audio.planes[0], audio.sampleRate), 1000, 3.0);
}

TEST(AnyInputCli, OptionsAndSettingsChooseTheInputRules) {
  test::TempDir dir;
  // Both sources are 24-bit, so a run that admits only classic PCM rejects both and exits with 1.
  const std::string wide = dir / "wide.wav", surround = dir / "surround.wav";
  Make(Sox(wide, "-t wavpcm -b 24"));
  Make(Ffmpeg(surround,
              kHalfTone + "|" + kHalfTone + "|" + kHalfTone + "|" + kHalfTone + "|" + kHalfTone +
                  "|" + kHalfTone,
              "5.1", "-c:a pcm_s24le"));
  const std::string ini = dir / "Sonnetrix.ini";
  // The temporary stream is closed at the end of the statement, so the converter finds the
  // complete file. The cases that use these settings without -f expect surround.ogg, so
  // OutputFormat=3 has to select OGG.
  std::ofstream(ini) << "[General]\nOutputFormat=3\n[More]\nAnyAudioInput=0\nDownmixToStereo=0\n";
  // Has no [More] section, so both input rules are left to the command line's own defaults.
  std::ofstream(dir / "empty.ini") << "[General]\nOutputFormat=3\n";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;  // part of stderr
    int channels;     // of surround.ogg when converted
  };
  const Case cases[] = {
      {"defaults: every file, stereo", {"-f", "ogg"}, 0, "2 of 2 files converted", 2},
      {"--wav-only", {"-f", "ogg", "--wav-only"}, 1, "Not PCM formats!", 0},
      {"--downmix mono", {"-f", "ogg", "--downmix", "mono"}, 0, "2 of 2", 1},
      {"settings keys apply", {"--settings", ini}, 1, "Not PCM formats!", 0},
      {"the command line overrides them",
       {"--settings", ini, "--any-audio", "--downmix", "stereo"},
       0,
       "2 of 2",
       2},
      {"missing keys keep the CLI's defaults", {"--settings", dir / "empty.ini"}, 0, "2 of 2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a case could pass on the surround.ogg of the case before; removing a file that
    // does not exist is no error.
    fs::remove(dir / "surround.ogg");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {wide, surround});
    const test::CliResult r = test::RunCli(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(test::Contains(r.err, c.err)) << r.err;
    // 0 channels marks the cases in which nothing is converted and there is no output to decode.
    if (c.channels) EXPECT_EQ(test::DecodeFile(dir / "surround.ogg").channels, c.channels);
  }

  // A bad option value exits with 2, apart from the 1 of a run in which files failed.
  const test::CliResult bad = test::RunCli({"--downmix", "quad", wide});
  EXPECT_EQ(bad.status, 2);
}

// Two files fail for different reasons, one before and one during reading, and the intact one
// comes last: its output shows that failures do not end the run, though the exit status is still
// 1.
TEST(AnyInputCli, UnreadableFilesAreNamedWithTheReason) {
  test::TempDir dir;
  const std::string tone = dir / "tone.wav", adpcm = dir / "adpcm.wav", flac = dir / "cut.flac",
                    good = dir / "good.flac";
  test::WriteToneWav(tone, 44100, 2, 16, 3.0);
  Make("sox -q " + Quote(tone) + " -e ima-adpcm " + Quote(adpcm));
  Make("sox -q " + Quote(tone) + " -b 24 " + Quote(good));
  fs::copy_file(good, flac);
  fs::resize_file(flac, fs::file_size(flac) / 2);  // admitted (header-only), fails when read
  const test::CliResult r = test::RunCli({"-f", "mp3", adpcm, flac, good});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(test::Contains(r.err, adpcm + "': unsupported encoding (IMA ADPCM)")) << r.err;
  EXPECT_TRUE(test::Contains(r.err, "Could not read all of '" + flac + "': ")) << r.err;
  EXPECT_TRUE(test::Contains(r.err, "1 of 3 files converted")) << r.err;
  const test::DecodedAudio audio = test::DecodeFile(dir / "good.mp3");
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_NEAR(audio.decodedSeconds(), 3.0, 0.1);
}

// The report's line about `source` (empty when there is none).
std::string ReportLine(const std::string& report, const std::string& source) {
  // The report holds one record per line. The search is for raw text, so it finds only paths that
  // JSON writes without escapes.
  std::istringstream in(test::ReadFileBytes(report));
  for (std::string line; std::getline(in, line);) {
    if (test::Contains(line, "\"source\":\"" + source + "\"")) return line;
  }
  return {};
}

// The temporary stream closes at the end of the statement, so the bytes are in the file when Save
// returns.
void Save(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What unusual input is said to be, on stderr and in the report: damaged frames are no end of the
// data, a length a FLAC's header does not give is no length, and a file without one readable frame
// is no conversion (and leaves no output).
TEST(AnyInputCli, DamagedEmptyAndLengthlessInputIsToldForWhatItIs) {
  test::TempDir dir;
  const std::string wav = dir / "tone.wav";
  test::WriteToneWav(wav, 44100, 2, 16, 3.0, 1000);
  // The block size sets what one damaged frame costs: 1152 samples are 26 ms, and 3 s make 115
  // frames.
  Make("flac -s -f --blocksize=1152 -o " + Quote(dir / "tone.flac") + " " + Quote(wav));
  const std::string clean = test::ReadFileBytes(dir / "tone.flac");
  const std::size_t start = FlacFramesStart(clean);

  // One byte damaged at several places: libsndfile goes on after some and gives up at others.
  std::vector<std::string> damaged;
  for (int tenth = 2; tenth <= 8; ++tenth) {
    std::string bytes = clean;
    // Places the damage at 20% to 80% of the frame data, behind the metadata. Flipping one bit
    // guarantees that the byte really changes.
    bytes[start + (bytes.size() - start) * std::size_t(tenth) / 10] ^= 0x80;
    damaged.push_back(dir / ("damaged" + std::to_string(tenth) + ".flac"));
    Save(damaged.back(), bytes);
  }
  // As an encoder writing to a pipe leaves it: no sample count in STREAMINFO.
  std::string piped = clean;
  // STREAMINFO starts at offset 8, after the "fLaC" mark and a 4-byte block header. Its 36-bit
  // sample count fills the low half of byte 21 and bytes 22 to 25. The high half of byte 21
  // belongs to the sample size and must stay. A count of 0 means unknown.
  piped[21] = static_cast<char>(piped[21] & 0xF0);
  std::fill_n(piped.begin() + 22, 4, '\0');
  Save(dir / "piped.flac", piped);
  // Headers alone, declaring 3 s: a FLAC's metadata, a classic WAV, a 24-bit WAV.
  Save(dir / "empty.flac", clean.substr(0, start));
  const std::string wavBytes = test::ReadFileBytes(wav);
  // 44 bytes are the whole header of a plain PCM WAV; its data chunk still declares the full 3 s.
  Save(dir / "header.wav", wavBytes.substr(0, 44));
  // Declares 793800 bytes of data (6 per stereo frame, 44100 frames a second, 3 s) and holds none.
  test::RiffBuilder()
      .Preamble()
      .Fmt(1, 2, 44100, 24)
      .Data({}, 44100 * 6 * 3)
      .Save(dir / "header24.wav");
  // Data cut to 1 of 3 s: converted, with the warning in its record too.
  Save(dir / "cut.wav", wavBytes.substr(0, 44 + 44100 * 4));

  const std::string out = dir / "out", report = dir / "run.jsonl";
  std::vector<std::string> args = {"-f", "ogg", "-o", out, "--report", report};
  for (const char* name : {"piped.flac", "empty.flac", "header.wav", "header24.wav", "cut.wav"}) {
    args.push_back(dir / name);
  }
  args.insert(args.end(), damaged.begin(), damaged.end());
  const test::CliResult r = test::RunCli(args);
  // One run takes all twelve files; those that fail make the status 1, while the others are still
  // converted.
  EXPECT_EQ(r.status, 1) << r.err;
  // The files that hold all of their 3 s must not be reported as ending early.
  EXPECT_FALSE(test::Contains(r.err, "data ends after 3.")) << r.err;

  {
    SCOPED_TRACE("no length");
    const std::string line = ReportLine(report, dir / "piped.flac");
    // An empty message in the record means converted without a warning; the next check wants the
    // same silence on stderr.
    EXPECT_TRUE(test::Contains(line, R"("status":"converted","message":"")")) << line;
    EXPECT_FALSE(test::Contains(r.err, "piped.flac:")) << r.err;
    const test::DecodedAudio audio = test::DecodeFile(out + "/piped.ogg");
    ASSERT_TRUE(audio.ok) << audio.error;
    // The tolerance can be this tight because Ogg Vorbis records the exact end position, so no
    // encoder padding is counted.
    EXPECT_NEAR(audio.decodedSeconds(), 3.0, 0.01);
  }
  // The header promises 3 s in each of these, yet the result must be a failure with its reason in
  // both places, not an empty output.
  for (const char* name : {"empty.flac", "header.wav", "header24.wav"}) {
    SCOPED_TRACE(name);
    const std::string source = dir / name;
    EXPECT_TRUE(test::Contains(r.err, "Could not convert '" + source + "': no sound")) << r.err;
    const std::string line = ReportLine(report, source);
    EXPECT_TRUE(test::Contains(line, R"("status":"failed")")) << line;
    EXPECT_TRUE(test::Contains(line, "no sound")) << line;
  }
  {
    SCOPED_TRACE("cut");
    const std::string line = ReportLine(report, dir / "cut.wav");
    EXPECT_TRUE(test::Contains(
        line,
        R"("status":"converted","message":"warning: the data ends after 1.0 of 3.0 seconds")"))
        << line;
    const test::DecodedAudio audio = test::DecodeFile(out + "/cut.ogg");
    ASSERT_TRUE(audio.ok) << audio.error;
    EXPECT_NEAR(audio.decodedSeconds(), 1.0, 0.01);
  }
  int skipped = 0, stopped = 0;
  // Starts with the two intact outputs expected; each damaged file that still converts adds its
  // own.
  std::set<std::string> outputs = {"piped.ogg", "cut.ogg"};
  for (const std::string& source : damaged) {
    SCOPED_TRACE(source);
    const std::string line = ReportLine(report, source);
    const std::string output = fs::path(source).stem().string() + ".ogg";
    // Which damaged files survive depends on where the byte fell. Either outcome is accepted, but
    // it must come with its own message on stderr and in the report.
    if (test::Contains(line, R"("status":"converted")")) {
      ++skipped;
      // One changed byte lies in one frame, so the count must be exactly 1.
      const std::string warning = "warning: 1 damaged frame was skipped; ";
      EXPECT_TRUE(test::Contains(line, warning)) << line;
      EXPECT_TRUE(test::Contains(r.err, source + ": " + warning)) << r.err;
      outputs.insert(output);
      const test::DecodedAudio audio = test::DecodeFile(out + "/" + output);
      ASSERT_TRUE(audio.ok) << audio.error;
      EXPECT_EQ(audio.channels, 2);
      // A frame (26 ms) or two lost, or filled with silence.
      EXPECT_GT(audio.decodedSeconds(), 2.9);
      EXPECT_LE(audio.decodedSeconds(), 3.0 + 1e-6);
      EXPECT_NEAR(test::DominantFrequency(audio.planes[0], audio.sampleRate), 1000, 3);
    } else {
      ++stopped;
      EXPECT_TRUE(test::Contains(line, R"("status":"failed")")) << line;
      EXPECT_TRUE(test::Contains(line, "the data is damaged or cut short after ")) << line;
      EXPECT_TRUE(test::Contains(
          r.err, "Could not read all of '" + source + "': the data is damaged or cut short after "))
          << r.err;
    }
  }
  // Both outcomes must have occurred, or one of the two branches above went untested.
  EXPECT_GT(skipped, 0);
  EXPECT_GT(stopped, 0);
  // Nothing else under the output folder: no output of a failed file, no temporary file.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) names.insert(entry.path().filename());
  // Compares the whole set, so a missing output fails the test just as a leftover does.
  EXPECT_EQ(names, outputs);
}

TEST(AnyInput, ALengthlessFlacShowsProgressThroughTheFile) {
  // Without a sample count the progress follows the reading of the file: it rises to the end,
  // where a declared length of "as many as there are" kept it at 0.
  test::TempDir dir;
  const std::string wav = dir / "tone.wav", flac = dir / "piped.flac";
  // At 20 s the file is long enough for progress to be reported at many points in between.
  test::WriteToneWav(wav, 44100, 2, 16, 20.0, 1000);
  Make("flac -s -f -o " + Quote(flac) + " " + Quote(wav));
  std::string bytes = test::ReadFileBytes(flac);
  // The same edit as for the piped file above: the sample count in STREAMINFO becomes 0, which
  // stands for unknown.
  bytes[21] = static_cast<char>(bytes[21] & 0xF0);
  std::fill_n(bytes.begin() + 22, 4, '\0');
  Save(flac, bytes);
  // Keeps the first argument of each progress call, in the order the calls arrive.
  struct Progress : test::NullObserver {
    std::vector<int> seen;
    void ProgressChanged(int current, int) override { seen.push_back(current); }
  } observer;
  RecordingMessages messages;
  ScopedMessageService scoped(messages);
  TConvertThread worker(true, observer);
  worker.InputPaths = {flac};
  worker.Settings.OutputFormat = AudioFormat::OGG;
  worker.Settings.More.AnyAudioInput = 1;
  worker.Run();
  EXPECT_TRUE(messages.Entries().empty());
  ASSERT_FALSE(observer.seen.empty());
  // Repeated values are allowed; only a step backwards fails.
  EXPECT_TRUE(std::is_sorted(observer.seen.begin(), observer.seen.end()));
  EXPECT_GE(observer.seen.back(), 95);
  const auto middle = std::count_if(observer.seen.begin(), observer.seen.end(),
                                    [](int percent) { return percent > 10 && percent < 90; });
  // A jump from 0 straight to the end would pass the checks above, so at least one value from 11
  // to 89 is required.
  EXPECT_GT(middle, 0);
  const test::DecodedAudio audio = test::DecodeFile(dir / "piped.ogg");
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_NEAR(audio.decodedSeconds(), 20.0, 0.01);
}

}  // namespace
}  // namespace sonnetrix
