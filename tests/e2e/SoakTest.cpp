// A soak run: sonnetrix-cli -j 2 over 300 tiny files, a third of them broken in different ways.
// Every intact file is converted and decodable, every broken one is reported with its message (or
// converted, where the damage leaves a file that can be read), the summary and exit status agree,
// and no source changes. Under ./scripts/test --deep this also runs under AddressSanitizer with
// leak checking, in the CLI that the test starts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/ChildProcess.h"
#include "support/Decode.h"

namespace sonnetrix {
namespace {

namespace fs = std::filesystem;
using test::Contains;
using test::ReadFileBytes;

enum class Expect {
  Intact,   // converted, nothing said
  Message,  // a message naming the file (containing `text`); not converted
  Warned,   // converted with the warning that the data ends early
  Either,   // converted, or not converted with at least one message naming it
};

struct SoakFile {
  std::string path;
  Expect expect = Expect::Intact;
  std::string text;
  std::uint32_t rate = 0;
  unsigned channels = 0;
  double seconds = 0;
  std::string bytes;
};

void Put16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = char(v & 0xFF);
  b[at + 1] = char((v >> 8) & 0xFF);
}
void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

// The lines of `err` that name `path`, warnings apart.
struct Said {
  std::vector<std::string> errors, warnings;
};
Said LinesAbout(const std::string& err, const std::string& path) {
  Said said;
  std::size_t pos = 0;
  while (pos < err.size()) {
    const std::size_t end = std::min(err.find('\n', pos), err.size());
    const std::string line = err.substr(pos, end - pos);
    // The bit rate lowered for a low sample rate is not about damage.
    if (line.starts_with(path + ": ") && !Contains(line, ": warning: the bit rate is lowered")) {
      (line.starts_with(path + ": warning: ") ? said.warnings : said.errors).push_back(line);
    }
    pos = end + 1;
  }
  return said;
}

std::vector<SoakFile> MakeFiles(const test::TempDir& dir) {
  std::mt19937 random(20240611);
  const std::uint32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
  std::vector<SoakFile> files;
  std::size_t index = 0;
  auto tone = [&](SoakFile f, unsigned bits) {
    f.path = dir / ("f" + std::to_string(index++) + ".wav");
    test::WriteToneWav(f.path, f.rate, f.channels, bits, f.seconds, 440);
    f.bytes = ReadFileBytes(f.path);
    return f;
  };
  auto intact = [&] {
    SoakFile f;
    f.rate = rates[random() % std::size(rates)];
    f.channels = 1 + random() % 2;
    f.seconds = 0.05 + (random() % 10) / 100.0;
    return tone(f, random() % 2 ? 16 : 8);
  };
  auto broken = [&](Expect expect, std::string text, auto&& damage) {
    SoakFile f = intact();
    f.expect = expect;
    f.text = std::move(text);
    damage(f.bytes);
    std::ofstream(f.path, std::ios::binary | std::ios::trunc) << f.bytes;
    files.push_back(std::move(f));
  };

  for (int i = 0; i < 200; ++i) files.push_back(intact());

  const std::string notPcm = "Not PCM formats!", notValid = "This is not a valid Wave file.";
  const std::uint32_t oddValues[] = {0, 1, 0xFFFFFFFF};
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 4; ++k) {
      const std::uint32_t value = k < 3 ? oddValues[k] : std::uint32_t(random());  // 4th: random
      const std::uint16_t v16 = static_cast<std::uint16_t>(value);
      // Channels: a frame of 0 bytes or wider than 65535 is refused at admission.
      broken(Expect::Either, "", [&](std::string& b) { Put16(b, 22, v16); });
      if (v16 == 0) files.back().expect = Expect::Message, files.back().text = notPcm;
      // Bits per sample other than 8 and 16.
      broken(v16 == 8 || v16 == 16 ? Expect::Either : Expect::Message, notPcm,
             [&](std::string& b) { Put16(b, 34, v16); });
      // Sample rate: 0 is refused at admission; the encoder refuses what it cannot encode.
      broken(value == 0 ? Expect::Message : Expect::Either, notPcm,
             [&](std::string& b) { Put32(b, 24, value); });
      // Format tag: anything but PCM is compressed.
      broken(v16 == 1 ? Expect::Either : Expect::Message, "Can not handle compressed Wave file",
             [&](std::string& b) { Put16(b, 20, v16); });
      // Format chunk size and RIFF size: read past or ignored, never trusted.
      broken(Expect::Either, "", [&](std::string& b) { Put32(b, 16, value); });
      broken(Expect::Either, "", [&](std::string& b) { Put32(b, 4, value); });
      // Data size: more than there is ends early with a warning.
      broken(Expect::Either, "", [&](std::string& b) { Put32(b, 40, value); });
      if (value == 0xFFFFFFFF) files.back().expect = Expect::Warned;
    }
  }
  // Broken chunk ids.
  broken(Expect::Message, notValid, [](std::string& b) { std::memcpy(&b[12], "fmx ", 4); });
  broken(Expect::Message, notValid, [](std::string& b) { std::memcpy(&b[36], "dat\x01", 4); });
  // Truncations: inside the header, and inside the data.
  for (std::size_t size : {0, 10, 15, 20, 35, 36, 40, 43}) {
    broken(Expect::Message, notValid, [size](std::string& b) { b.resize(size); });
  }
  for (int i = 0; i < 6; ++i) {
    broken(Expect::Warned, "",
           [&](std::string& b) { b.resize(44 + 1 + random() % (b.size() - 46)); });
  }
  // Random bytes among the first 200.
  while (files.size() < 300) {
    broken(Expect::Either, "", [&](std::string& b) {
      const int count = 1 + random() % 8;
      for (int i = 0; i < count; ++i)
        b[random() % std::min<std::size_t>(200, b.size())] = char(random());
    });
  }
  return files;
}

// The table's messages are the classic WAV reader's: with --wav-only every broken file gets its
// own. By default the second input path may read what the classic reader refuses, or refuse it
// with a reason of its own: then every broken file is converted or named in one message, and
// nothing else changes.
TEST(Soak, ThreeHundredFilesAThirdOfThemBroken) {
  test::TempDir dir;
  const std::vector<SoakFile> files = MakeFiles(dir);
  ASSERT_EQ(files.size(), 300u);
  for (const bool wavOnly : {true, false}) {
    SCOPED_TRACE(wavOnly ? "--wav-only" : "every audio file");
    for (const SoakFile& f : files) fs::remove(fs::path(f.path).replace_extension(".mp3"));
    std::vector<std::string> args = {"-j", "2"};
    if (wavOnly) args.push_back("--wav-only");
    for (const SoakFile& f : files) args.push_back(f.path);

    const test::CliResult r = test::RunCli(args);
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 1);

    std::size_t converted = 0;
    for (const SoakFile& f : files) {
      SCOPED_TRACE(f.path);
      EXPECT_EQ(ReadFileBytes(f.path), f.bytes) << "source changed";
      const Said said = LinesAbout(r.err, f.path);
      const std::string output = fs::path(f.path).replace_extension(".mp3");
      bool expectOutput = said.errors.empty();
      const Expect expect = !wavOnly && f.expect != Expect::Intact ? Expect::Either : f.expect;
      switch (expect) {
        case Expect::Intact:
          EXPECT_TRUE(said.errors.empty() && said.warnings.empty()) << said.errors.size();
          break;
        case Expect::Message:
          ASSERT_EQ(said.errors.size(), 1u) << r.err;
          EXPECT_TRUE(Contains(said.errors[0], f.text)) << said.errors[0];
          break;
        case Expect::Warned:
          EXPECT_TRUE(said.errors.empty());
          ASSERT_EQ(said.warnings.size(), 1u);
          EXPECT_TRUE(Contains(said.warnings[0], "warning: the data ends after"))
              << said.warnings[0];
          break;
        case Expect::Either:
          EXPECT_LE(said.errors.size(), 1u) << r.err;
          break;
      }
      if (!expectOutput) continue;
      ++converted;
      ASSERT_TRUE(fs::exists(output));
      // A damaged header may declare any rate (1 Hz makes hours of sound of a few samples): only
      // the files whose sound is known are decoded.
      if (expect == Expect::Either) continue;
      const test::DecodedAudio audio = test::DecodeFile(output);
      ASSERT_TRUE(audio.ok) << audio.error;
      EXPECT_EQ(audio.codec, "mp3");
      if (expect == Expect::Intact) {
        EXPECT_EQ(audio.sampleRate, int(f.rate));
        EXPECT_EQ(audio.channels, int(f.channels));
        // Short sources get two chunks of silence and the encoder's padding.
        EXPECT_GE(audio.decodedSeconds(), f.seconds - 0.01);
        EXPECT_LE(audio.decodedSeconds(), f.seconds + 0.5);
      }
    }
    EXPECT_GE(converted, 200u);
    EXPECT_LT(converted, 300u);
    EXPECT_TRUE(Contains(r.err, std::to_string(converted) + " of 300 files converted.")) << r.err;
  }
}

}  // namespace
}  // namespace sonnetrix
