// The real vorbis.so (encoder-libs/vorbis), driven through dlopen exactly as the OGG adapter
// drives it, and its output read back by FFmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "VorbisDriver.h"
#include "support/Decode.h"
#include "support/FakeLibraries.h"
#include "support/WavFixture.h"

namespace sonnetrix::test {
namespace {

// Page header type of the Ogg page starting at `page`; bit 2 marks the last page of a stream.
bool IsLastPage(const std::uint8_t* page) {
  return (page[5] & 0x04) != 0;
}

// Offset of the last page ("OggS") in `bytes`.
std::size_t LastPage(const std::vector<std::uint8_t>& bytes) {
  std::size_t last = 0;
  for (std::size_t i = 0; i + 27 <= bytes.size(); ++i) {
    if (std::memcmp(&bytes[i], "OggS", 4) == 0) last = i;
  }
  return last;
}

TEST(VorbisLibrary, RejectsInvalidConfigurations) {
  struct Case {
    const char* name;
    void (*spoil)(VbEncConfig&);
  };
  const Case cases[] = {
      {"record kind", [](VbEncConfig& c) { c.dwConfig = 0; }},
      {"layout version", [](VbEncConfig& c) { c.dwVersion = 299; }},
      {"record too small", [](VbEncConfig& c) { c.dwStructSize = 36; }},
      {"no channels", [](VbEncConfig& c) { c.dwChannels = 0; }},
      {"three channels", [](VbEncConfig& c) { c.dwChannels = 3; }},
      {"no sample rate", [](VbEncConfig& c) { c.dwSampleRate = 0; }},
      {"quality above 1", [](VbEncConfig& c) { c.fQuality = 1.01f; }},
      {"quality below -0.1", [](VbEncConfig& c) { c.fQuality = -0.2f; }},
      {"quality not a number",
       [](VbEncConfig& c) { c.fQuality = std::numeric_limits<float>::quiet_NaN(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VbEncConfig config = Config(44100, 2, 0.4f);
    c.spoil(config);
    std::uint32_t samples = 0, size = 0;
    HVB_STREAM stream = 0;
    EXPECT_NE(Lib().open(&config, nullptr, &samples, &size, &stream), VB_ERR_SUCCESSFUL);
    EXPECT_EQ(stream, 0u);
  }
  const VbEncConfig good = Config(44100, 2, 0.4f);
  std::uint32_t samples = 0, size = 0;
  HVB_STREAM stream = 0;
  EXPECT_NE(Lib().open(nullptr, nullptr, &samples, &size, &stream), VB_ERR_SUCCESSFUL);
  EXPECT_NE(Lib().open(&good, nullptr, nullptr, &size, &stream), VB_ERR_SUCCESSFUL);

  // The ends of the quality range are qualities like any other.
  for (const float quality : {-0.1f, 1.0f}) {
    SCOPED_TRACE(quality);
    Opened o = Open(Config(44100, 2, quality));
    std::vector<std::uint8_t> out(o.bufferSize);
    std::uint32_t bytes = 0;
    EXPECT_EQ(Lib().close(o.stream, out.data(), &bytes), VB_ERR_SUCCESSFUL);
  }
}

// A tags record read only as far as its dwStructSize reaches: a pointer that the size cuts
// through, or leaves out, is never read, however valid the address there would be.
TEST(VorbisLibrary, TagsRecordIsReadOnlyAsFarAsItsSize) {
  constexpr std::size_t kPointer = sizeof(const char*);
  struct Case {
    std::uint32_t size;
    const char* present;  // the comments read: Title, Artist, aLbum, Comment
  };
  const Case cases[] = {
      {offsetof(VbEncTags, pszTitle), ""},
      {offsetof(VbEncTags, pszTitle) + kPointer, "T"},
      {offsetof(VbEncTags, pszArtist) + kPointer - 1, "T"},
      {offsetof(VbEncTags, pszArtist) + kPointer, "TA"},
      {offsetof(VbEncTags, pszComment) + 1, "TAL"},
      {sizeof(VbEncTags), "TALC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    VbEncTags tags;
    std::memset(&tags, 0, sizeof tags);
    tags.dwStructSize = c.size;
    tags.pszTitle = "Some Title";
    tags.pszArtist = "Some Artist";
    tags.pszAlbum = "Some Album";
    tags.pszComment = "Some Comment";
    const VbEncConfig config = Config(22050, 1, 0.3f);
    Opened o;
    ASSERT_EQ(Lib().open(&config, &tags, &o.samples, &o.bufferSize, &o.stream), VB_ERR_SUCCESSFUL);
    std::vector<std::uint8_t> out(o.bufferSize);
    std::uint32_t bytes = 0;
    ASSERT_EQ(Lib().close(o.stream, out.data(), &bytes), VB_ERR_SUCCESSFUL);
    const std::string stream(out.begin(), out.begin() + bytes);
    const std::pair<char, const char*> comments[] = {{'T', "TITLE=Some Title"},
                                                     {'A', "ARTIST=Some Artist"},
                                                     {'L', "ALBUM=Some Album"},
                                                     {'C', "COMMENT=Some Comment"}};
    for (const auto& [letter, text] : comments) {
      const bool expected = std::strchr(c.present, letter) != nullptr;
      EXPECT_EQ(stream.find(text) != std::string::npos, expected) << text;
    }
  }
}

// libvorbisenc has no mode above 200 kHz; that refusal has a result of its own.
TEST(VorbisLibrary, RatesWithoutAnEncoderModeHaveTheirOwnResult) {
  const std::pair<std::uint32_t, VB_ERR> cases[] = {{200000, VB_ERR_SUCCESSFUL},
                                                    {200001, VB_ERR_UNSUPPORTED_SAMPLE_RATE},
                                                    {768000, VB_ERR_UNSUPPORTED_SAMPLE_RATE}};
  for (const auto& [rate, result] : cases) {
    for (std::uint32_t channels : {1u, 2u}) {
      const VbEncConfig config = Config(rate, channels, 1.0f);
      std::uint32_t samples = 0, size = 0;
      HVB_STREAM stream = 0;
      ASSERT_EQ(Lib().open(&config, nullptr, &samples, &size, &stream), result) << rate;
      if (result != VB_ERR_SUCCESSFUL) continue;
      std::vector<std::uint8_t> out(size);
      std::uint32_t bytes = 0;
      EXPECT_EQ(Lib().close(stream, out.data(), &bytes), VB_ERR_SUCCESSFUL);
    }
  }
}

TEST(VorbisLibrary, HandlesAndSampleCountsAreChecked) {
  Opened o = Open(Config(22050, 1, 0.4f));
  EXPECT_EQ(o.samples, 1024u);  // one channel: small chunks, small buffers
  std::vector<std::int16_t> in(o.samples + 2, 0);
  std::vector<std::uint8_t> out(o.bufferSize);
  std::uint32_t bytes = 0;
  EXPECT_EQ(Lib().write(o.stream, o.samples + 1, in.data(), out.data(), &bytes),
            VB_ERR_INVALID_FORMAT_PARAMETERS);
  EXPECT_EQ(Lib().write(o.stream, o.samples, nullptr, out.data(), &bytes),
            VB_ERR_INVALID_FORMAT_PARAMETERS);
  EXPECT_EQ(Lib().write(0, 0, in.data(), out.data(), &bytes), VB_ERR_INVALID_HANDLE);
  EXPECT_EQ(Lib().write(o.stream ^ 0x10000u, 0, in.data(), out.data(), &bytes),
            VB_ERR_INVALID_HANDLE);
  EXPECT_EQ(Lib().close(o.stream, out.data(), &bytes), VB_ERR_SUCCESSFUL);
  // Closed whatever the result: the handle names nothing afterwards, even when its slot is reused.
  EXPECT_EQ(Lib().write(o.stream, 0, in.data(), out.data(), &bytes), VB_ERR_INVALID_HANDLE);
  EXPECT_EQ(Lib().close(o.stream, out.data(), &bytes), VB_ERR_INVALID_HANDLE);
  Opened next = Open(Config(22050, 1, 0.4f));
  EXPECT_NE(next.stream, o.stream);
  EXPECT_EQ(Lib().close(next.stream, nullptr, &bytes), VB_ERR_INVALID_FORMAT_PARAMETERS);
  EXPECT_EQ(Lib().close(next.stream, out.data(), &bytes), VB_ERR_INVALID_HANDLE);
  EXPECT_EQ(Lib().version(), 0x0100u);
}

// Full-scale white noise at the highest quality is the most a stream can ask of the buffer. The
// concatenated output is one complete file: headers first, the last page marked, every frame.
// Plain streams (segmenting off; VorbisSegmentsTest covers segmented ones) hand out their headers
// with the first call and keep their buffer small.
TEST(VorbisLibrary, OutputStaysWithinTheAnnouncedBufferAndFormsOneFile) {
  setenv("SONNETRIX_VORBIS_SEGMENTS", "0", 1);
  TempDir dir;
  for (std::uint32_t channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    Opened o = Open(Config(44100, channels, 1.0f));
    EXPECT_EQ(o.samples, 1024u * channels);
    EXPECT_LT(o.bufferSize, 512u * 1024u);
    std::vector<std::uint8_t> out(o.bufferSize), file;
    std::vector<std::int16_t> in(o.samples);
    std::mt19937 random(channels);
    const int calls = 2 * 44100 / 1024;
    std::uint32_t bytes = 0;
    for (int k = 0; k < calls; ++k) {
      for (auto& s : in) s = static_cast<std::int16_t>(random());
      ASSERT_EQ(Lib().write(o.stream, o.samples, in.data(), out.data(), &bytes), VB_ERR_SUCCESSFUL);
      ASSERT_LE(bytes, o.bufferSize);
      if (k == 0) {
        // The header pages come with the first call: identification, comments and codebooks.
        ASSERT_GE(bytes, 64u);
        EXPECT_EQ(std::memcmp(out.data(), "OggS", 4), 0);
        EXPECT_EQ(std::memcmp(out.data() + 29, "vorbis", 6), 0);
      }
      file.insert(file.end(), out.begin(), out.begin() + bytes);
    }
    ASSERT_EQ(Lib().close(o.stream, out.data(), &bytes), VB_ERR_SUCCESSFUL);
    ASSERT_LE(bytes, o.bufferSize);
    file.insert(file.end(), out.begin(), out.begin() + bytes);
    EXPECT_TRUE(IsLastPage(&file[LastPage(file)]));

    const std::string path = dir / "noise.ogg";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    const DecodedAudio ogg = DecodeFile(path);
    ASSERT_TRUE(ogg.ok) << ogg.error;
    EXPECT_EQ(ogg.codec, "vorbis");
    EXPECT_EQ(ogg.channels, static_cast<int>(channels));
    EXPECT_EQ(ogg.frames(), static_cast<std::size_t>(calls) * 1024u);
    EXPECT_NEAR(Rms(ogg.planes[0]), 0.577, 0.05);  // uniform full-scale noise
  }
  unsetenv("SONNETRIX_VORBIS_SEGMENTS");
}

// The same audio and settings give the same bytes every time; other audio gets another serial
// number, so that two outputs chained into one file stay two logical streams.
TEST(VorbisLibrary, SerialNumberComesFromTheStreamNotFromChance) {
  setenv("SONNETRIX_VORBIS_SEGMENTS", "0", 1);
  const auto encode = [](std::uint32_t seed) {
    Opened o = Open(Config(44100, 2, 0.4f));
    std::vector<std::uint8_t> out(o.bufferSize), file;
    std::vector<std::int16_t> in(o.samples);
    std::mt19937 random(seed);
    std::uint32_t bytes = 0;
    for (int k = 0; k < 20; ++k) {
      for (auto& s : in) s = static_cast<std::int16_t>(random() >> 20);
      EXPECT_EQ(Lib().write(o.stream, o.samples, in.data(), out.data(), &bytes), VB_ERR_SUCCESSFUL);
      file.insert(file.end(), out.begin(), out.begin() + bytes);
    }
    EXPECT_EQ(Lib().close(o.stream, out.data(), &bytes), VB_ERR_SUCCESSFUL);
    file.insert(file.end(), out.begin(), out.begin() + bytes);
    return file;
  };
  const auto serial = [](const std::vector<std::uint8_t>& file, std::size_t page) {
    return std::vector<std::uint8_t>(file.begin() + page + 14, file.begin() + page + 18);
  };
  const std::vector<std::uint8_t> a = encode(1), again = encode(1), b = encode(2);
  EXPECT_TRUE(a == again);
  EXPECT_NE(serial(a, 0), serial(b, 0));
  EXPECT_EQ(serial(a, 0), serial(a, LastPage(a)));  // every page carries it
  TempDir dir;
  const std::string path = dir / "a.ogg";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(a.data()), static_cast<std::streamsize>(a.size()));
  const DecodedAudio ogg = DecodeFile(path);  // libogg checks every page's checksum
  ASSERT_TRUE(ogg.ok) << ogg.error;
  EXPECT_EQ(ogg.frames(), 20u * 1024u);
  unsetenv("SONNETRIX_VORBIS_SEGMENTS");
}

TEST(VorbisLibrary, CloseWithoutAudioStillCompletesTheStream) {
  Opened o = Open(Config(8000, 1, 0.1f));
  std::vector<std::uint8_t> out(o.bufferSize);
  std::uint32_t bytes = 0;
  ASSERT_EQ(Lib().close(o.stream, out.data(), &bytes), VB_ERR_SUCCESSFUL);
  out.resize(bytes);
  ASSERT_GE(bytes, 64u);
  EXPECT_EQ(std::memcmp(out.data(), "OggS", 4), 0);
  EXPECT_TRUE(IsLastPage(&out[LastPage(out)]));
}

}  // namespace
}  // namespace sonnetrix::test
