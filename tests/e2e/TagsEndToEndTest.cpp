// Tags and ReplayGain for real: sources tagged as recorders and editors tag them, converted by the
// worker and the command-line converter through the real encoder libraries, every output read
// back by FFmpeg (its decoder, its tag readers, its ebur128 loudness meter).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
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

namespace fs = std::filesystem;
using test::Contains;

struct Format {
  AudioFormat format;
  const char* option;     // -f
  const char* extension;  // of the output
  const char* codec;
};
const Format kFormats[] = {{AudioFormat::MP3, "mp3", ".mp3", "mp3"},
                           {AudioFormat::WMA, "wma", ".wma", "wmav2"},
                           {AudioFormat::OGG, "ogg", ".ogg", "vorbis"}};

const TagFields kOggPlaceholders = {{"TITLE", "Title Unknown"},
                                    {"ARTIST", "Artist Unknown"},
                                    {"ALBUM", "Album Unknown"},
                                    {"COMMENT", "Encoded with Vorbis DLL example"}};

// Converts with the worker as the desktop application runs it; returns its messages.
std::vector<RecordingMessages::Entry> ConvertWithWorker(const std::vector<std::string>& inputs,
                                                        const ConversionSettings& settings) {
  RecordingMessages messages;
  ScopedMessageService scoped(messages);
  test::NullObserver observer;
  TConvertThread worker(true, observer);
  worker.InputPaths = inputs;
  worker.Settings = settings;
  worker.Resume();
  worker.WaitFor();
  return messages.Entries();
}

// The output decodes as the format's codec with the source's one-second 1 kHz stereo tone.
void ExpectTone(const test::DecodedAudio& out, const Format& format, double seconds = 1.0) {
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.codec, format.codec);
  EXPECT_EQ(out.channels, 2);
  EXPECT_NEAR(out.decodedSeconds(), seconds, 0.15);
  EXPECT_NEAR(test::DominantFrequency(out.planes[0], out.sampleRate), 1000, 3);
}

// Only the fields a source can carry, as FFmpeg reads them back.
TagFields CopiedFields(const TagFields& all) {
  TagFields copied;
  for (std::string_view key : kCopiedTagKeys) {
    if (auto found = all.find(std::string(key)); found != all.end()) copied.insert(*found);
  }
  return copied;
}

std::string SourcePath(const test::TempDir& dir, const test::TaggedSource& source) {
  return dir / (source.name + (source.name == "aiff-id3"        ? ".aiff"
                               : source.name == "flac-comments" ? ".flac"
                                                                : ".wav"));
}

class TagsTable : public testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(TagsTable, OutputCarriesTheSourceTagsOrThePartsOutput) {
  const test::TaggedSource source = test::TaggedSources()[std::get<0>(GetParam())];
  const Format& format = kFormats[std::get<1>(GetParam())];
  test::TempDir dir;
  const std::string input = SourcePath(dir, source);
  std::string error;
  ASSERT_TRUE(test::WriteTaggedSource(source, input, error)) << error;

  ConversionSettings settings;
  settings.OutputFormat = format.format;
  settings.More.CopyTags = 1;
  settings.More.AnyAudioInput = source.needsSecondInput ? 1 : 0;  // AIFF and FLAC
  EXPECT_TRUE(ConvertWithWorker({input}, settings).empty());
  const test::DecodedAudio out =
      test::DecodeFile(fs::path(input).replace_extension(format.extension));
  ExpectTone(out, format);
  const TagFields read = test::OutputTagsByFfmpeg(out.tags);
  if (source.expected.empty() && format.format == AudioFormat::OGG) {
    EXPECT_EQ(CopiedFields(read), kOggPlaceholders);  // the desktop's Ogg output as it always was
  } else {
    EXPECT_EQ(CopiedFields(read), source.expected);  // nothing more: no placeholder is left
  }
}

INSTANTIATE_TEST_SUITE_P(SourcesTimesFormats, TagsTable,
                         testing::Combine(testing::Range<std::size_t>(0,
                                                                      test::TaggedSources().size()),
                                          testing::Range<std::size_t>(0, std::size(kFormats))),
                         [](const testing::TestParamInfo<TagsTable::ParamType>& info) {
                           std::string name = test::TaggedSources()[std::get<0>(info.param)].name +
                                              "_" + kFormats[std::get<1>(info.param)].option;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(Tags, NonAsciiTextSurvivesEveryFormat) {
  test::TempDir dir;
  const TagFields texts = {{"TITLE", "日本語のタイトル"},
                           {"ARTIST", "Dvořák & Sigur Rós"},
                           {"ALBUM", "Ελληνικά · Русский"},
                           {"COMMENT", "🎵 emoji 🎶 and 한국어"}};
  test::WriteToneWavWithChunks(dir / "src.wav",
                               {{"LIST", test::InfoList({{"INAM", texts.at("TITLE")},
                                                         {"IART", texts.at("ARTIST")},
                                                         {"IPRD", texts.at("ALBUM")}})}});
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.option);
    // The comment comes from the command line, the rest from the source's INFO list.
    const test::CliResult run = test::RunCli({"--quiet", "-f", format.option, "--tag",
                                              "COMMENT=" + texts.at("COMMENT"), dir / "src.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    const test::DecodedAudio out = test::DecodeFile(dir / (std::string("src") + format.extension));
    ExpectTone(out, format);
    EXPECT_EQ(CopiedFields(test::OutputTagsByFfmpeg(out.tags)), texts);
  }
}

TEST(Tags, CommandLineCopiesByDefaultOverridesAndNeverWritesPlaceholders) {
  test::TempDir dir;
  test::WriteToneWav(dir / "plain.wav", 44100, 2, 16, 1.0);
  test::WriteToneWavWithChunks(
      dir / "tagged.wav",
      {{"LIST",
        test::InfoList({{"INAM", "Source title"}, {"IART", "Source artist"}, {"IGNR", "Jazz"}})}});
  const auto tagsOf = [&](const std::string& name) {
    const test::DecodedAudio out = test::DecodeFile(dir / name);
    EXPECT_TRUE(out.ok) << name << ": " << out.error;
    return CopiedFields(test::OutputTagsByFfmpeg(out.tags));
  };
  struct Case {
    std::vector<std::string> options;
    const char* source;
    const char* output;
    TagFields expected;
  };
  const Case cases[] = {
      // An untagged source gives an Ogg file without the adapter's placeholders.
      {{"-f", "ogg"}, "plain.wav", "plain.ogg", {}},
      // --no-tags: the classic output, placeholders included, source tags ignored.
      {{"-f", "ogg", "--no-tags"}, "tagged.wav", "tagged.ogg", kOggPlaceholders},
      {{"--no-tags"}, "tagged.wav", "tagged.mp3", {}},
      // --tag sets, overrides and (empty) removes, with or without copying.
      {{"--tag", "title=Given", "--tag", "GENRE="},
       "tagged.wav",
       "tagged.mp3",
       {{"TITLE", "Given"}, {"ARTIST", "Source artist"}}},
      {{"-f", "wma", "--no-tags", "--tag", "YEAR=1987", "--tag", "track=4"},
       "tagged.wav",
       "tagged.wma",
       {{"DATE", "1987"}, {"TRACKNUMBER", "4"}}},
      // Bytes that are not UTF-8 (a Latin-1 terminal) are Windows-1252, not a lost field.
      {{"-f", "ogg", "--tag", "TITLE=a\xFFz", "--tag", "artist=\x93Tea\x94"},
       "plain.wav",
       "plain.ogg",
       {{"TITLE", "a\xC3\xBFz"}, {"ARTIST", "“Tea”"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {"--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir / c.source);
    const test::CliResult run = test::RunCli(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(tagsOf(c.output), c.expected);
  }

  for (const char* bad : {"NOEQUALS", "MOOD=happy", "=x"}) {
    const test::CliResult run = test::RunCli({"--tag", bad, dir / "plain.wav"});
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_TRUE(Contains(run.err, "--tag")) << run.err;
  }
  const test::CliResult badMode = test::RunCli({"--replaygain", "loud", dir / "plain.wav"});
  EXPECT_EQ(badMode.status, 2);
  EXPECT_TRUE(Contains(badMode.err, "--replaygain")) << badMode.err;
}

TEST(Tags, FlacCommentsThatAreNotUtf8AreCarriedAsWindows1252) {
  test::TempDir dir;
  test::WriteToneWav(dir / "tone.wav", 44100, 2, 16, 1.0);
  // flac and metaflac write only UTF-8: the comment's bytes are changed afterwards.
  const test::ShellResult made = test::Shell(
      "flac -s -o " + test::Quote(dir / "bad.flac") + " " + test::Quote(dir / "tone.wav") +
      " && metaflac --set-tag=TITLE=aQQQb " + test::Quote(dir / "bad.flac"));
  ASSERT_EQ(made.status, 0) << made.output;
  std::string bytes = test::ReadFileBytes(dir / "bad.flac");
  const std::size_t at = bytes.find("aQQQb");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 5, "a\xFF\x93\xE9z");
  std::ofstream(dir / "bad.flac", std::ios::binary) << bytes;

  const test::CliResult run = test::RunCli({"--quiet", "-f", "ogg", dir / "bad.flac"});
  ASSERT_EQ(run.status, 0) << run.err;
  const test::DecodedAudio out = test::DecodeFile(dir / "bad.ogg");
  ExpectTone(out, kFormats[2]);
  EXPECT_EQ(CopiedFields(test::OutputTagsByFfmpeg(out.tags)), (TagFields{{"TITLE", "aÿ“éz"}}));
}

TEST(Tags, SettingsFileKeysApplyAndOptionsOverrideThem) {
  test::TempDir dir;
  test::WriteToneWavWithChunks(dir / "in.wav", {{"LIST", test::InfoList({{"INAM", "Kept"}})}});
  const std::string ini = dir / "Sonnetrix.ini";
  std::ofstream(ini) << "[General]\r\nOutputFormat=MP3\r\n[More]\r\nCopyTags=0\r\nReplayGain=1\r\n";
  ASSERT_EQ(test::RunCli({"--quiet", "--settings", ini, dir / "in.wav"}).status, 0);
  TagFields read = test::OutputTagsByFfmpeg(test::DecodeFile(dir / "in.mp3").tags);
  EXPECT_EQ(read.count("TITLE"), 0u);  // CopyTags=0 from the file
  EXPECT_EQ(read.count("REPLAYGAIN_TRACK_GAIN"), 1u);

  std::ofstream(ini) << "[More]\r\nReplayGain=2\r\n";  // no CopyTags: the CLI's default
  ASSERT_EQ(
      test::RunCli({"--quiet", "--settings", ini, "--replaygain", "track", dir / "in.wav"}).status,
      0);
  read = test::OutputTagsByFfmpeg(test::DecodeFile(dir / "in.mp3").tags);
  EXPECT_EQ(read["TITLE"], "Kept");
  EXPECT_EQ(read.count("REPLAYGAIN_TRACK_GAIN"), 1u);
  EXPECT_EQ(read.count("REPLAYGAIN_ALBUM_GAIN"), 0u);  // --replaygain track overrides the file
}

// ---- ReplayGain -------------------------------------------------------------------------------

// Integrated loudness of `paths` played one after the other, by FFmpeg's ebur128 filter (LUFS).
double FfmpegLoudness(const std::vector<std::string>& paths) {
  std::string command = "ffmpeg -hide_banner -nostats";
  for (const std::string& path : paths) command += " -i " + test::Quote(path);
  std::string graph;
  for (std::size_t i = 0; i < paths.size(); ++i) graph += "[" + std::to_string(i) + ":a]";
  graph += "concat=n=" + std::to_string(paths.size()) + ":v=0:a=1,ebur128";
  command += " -filter_complex " + test::Quote(graph) + " -f null - 2>&1";
  const test::ShellResult result = test::Shell(command);
  // FFmpeg prints a summary for every instance of the filter it sets up; the last one ran.
  const std::regex integrated(R"(Integrated loudness:\s*I:\s*(-?[0-9.]+) LUFS)");
  std::string last;
  for (auto it = std::sregex_iterator(result.output.begin(), result.output.end(), integrated);
       it != std::sregex_iterator(); ++it) {
    last = (*it)[1];
  }
  if (last.empty()) {
    ADD_FAILURE() << result.output;
    return 0;
  }
  return std::stod(last);
}

double Number(const TagFields& tags, const std::string& key) {
  const auto found = tags.find(key);
  if (found == tags.end()) {
    ADD_FAILURE() << key << " missing";
    return 0;
  }
  return std::strtod(found->second.c_str(), nullptr);
}

// A programme with quiet and silent passages (so both gates of the measure matter): 1 kHz and
// 250 Hz tones at `level` dBFS, a passage 25 dB lower, silence. Returns its sample peak.
double WriteProgramme(const std::string& path, double levelDb, std::uint32_t rate = 48000) {
  const double amplitude = std::pow(10.0, levelDb / 20);
  std::vector<std::int16_t> samples;
  double peak = 0;
  const auto add = [&](double seconds, double a) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = double(i) / rate;
      const double left =
          a * (0.6 * std::sin(2 * M_PI * 1000 * t) + 0.4 * std::sin(2 * M_PI * 250 * t));
      const double right = a * std::sin(2 * M_PI * 440 * t);
      for (double v : {left, right}) {
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
        samples.push_back(s);
        peak = std::max(peak, std::abs(s) / 32768.0);
      }
    }
  };
  add(2.0, amplitude);
  add(1.0, amplitude * std::pow(10.0, -25.0 / 20));
  add(0.5, 0);
  test::RiffBuilder wav;
  wav.Preamble().Fmt(1, 2, rate, 16).Data(test::LittleEndianBytes(samples));
  wav.Save(path);
  return peak;
}

TEST(ReplayGain, TrackGainAndPeakMatchFfmpegsMeasureOfTheSource) {
  test::TempDir dir;
  const double levels[] = {-3, -14, -30};
  for (std::size_t i = 0; i < std::size(levels); ++i) {
    const std::string source = dir / ("level" + std::to_string(i) + ".wav");
    const double peak = WriteProgramme(source, levels[i]);
    const double expectedGain = -18 - FfmpegLoudness({source});
    for (const Format& format : kFormats) {
      SCOPED_TRACE(std::string(format.option) + " at " + std::to_string(levels[i]) + " dBFS");
      const test::CliResult run =
          test::RunCli({"--quiet", "-f", format.option, "--replaygain", "track", source});
      ASSERT_EQ(run.status, 0) << run.err;
      const test::DecodedAudio out =
          test::DecodeFile(fs::path(source).replace_extension(format.extension));
      ASSERT_TRUE(out.ok) << out.error;
      EXPECT_NEAR(out.decodedSeconds(), 3.5, 0.15);
      const TagFields tags = test::OutputTagsByFfmpeg(out.tags);
      EXPECT_NEAR(Number(tags, "REPLAYGAIN_TRACK_GAIN"), expectedGain, 0.1);
      EXPECT_NEAR(Number(tags, "REPLAYGAIN_TRACK_PEAK"), peak, 0.001);
      EXPECT_EQ(tags.count("REPLAYGAIN_ALBUM_GAIN"), 0u);
      // The gain is a tag, never applied: the decoded level is the source's.
      double decodedPeak = 0;
      for (const auto& plane : out.planes) {
        for (float v : plane) decodedPeak = std::max(decodedPeak, double(std::abs(v)));
      }
      EXPECT_NEAR(20 * std::log10(decodedPeak / peak), 0, 1.5);
    }
  }
}

TEST(ReplayGain, AlbumGainCoversTheFilesOfOneOutputFolderWhateverOrderTheyFinish) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  const std::vector<std::string> album = {dir / "a/1.wav", dir / "a/2.wav", dir / "a/3.wav"};
  const double levels[] = {-6, -20, -12};
  double albumPeak = 0;
  for (std::size_t i = 0; i < album.size(); ++i) {
    albumPeak = std::max(albumPeak, WriteProgramme(album[i], levels[i]));
  }
  const double single = WriteProgramme(dir / "b/4.wav", -9);
  const double expectedAlbum = -18 - FfmpegLoudness(album);
  const double expectedSingle = -18 - FfmpegLoudness({dir / "b/4.wav"});

  // Three jobs at once over both folders, then the desktop's single worker.
  const test::CliResult run = test::RunCli({"--quiet", "-j", "3", "--replaygain", "album", album[0],
                                            dir / "b/4.wav", album[1], album[2]});
  ASSERT_EQ(run.status, 0) << run.err;
  ConversionSettings settings;
  settings.OutputFormat = AudioFormat::OGG;
  settings.More.ReplayGain = 2;
  EXPECT_TRUE(ConvertWithWorker({album[0], album[1], dir / "b/4.wav", album[2]}, settings).empty());

  for (const char* extension : {".mp3", ".ogg"}) {
    SCOPED_TRACE(extension);
    std::vector<double> trackGains;
    for (const std::string& source : album) {
      const TagFields tags = test::OutputTagsByFfmpeg(
          test::DecodeFile(fs::path(source).replace_extension(extension)).tags);
      EXPECT_NEAR(Number(tags, "REPLAYGAIN_ALBUM_GAIN"), expectedAlbum, 0.1) << source;
      EXPECT_NEAR(Number(tags, "REPLAYGAIN_ALBUM_PEAK"), albumPeak, 0.001) << source;
      trackGains.push_back(Number(tags, "REPLAYGAIN_TRACK_GAIN"));
    }
    EXPECT_GT(trackGains[1] - trackGains[0], 10);  // each track keeps its own gain
    const TagFields alone =
        test::OutputTagsByFfmpeg(test::DecodeFile(dir / (std::string("b/4") + extension)).tags);
    EXPECT_NEAR(Number(alone, "REPLAYGAIN_ALBUM_GAIN"), expectedSingle, 0.1);
    EXPECT_NEAR(Number(alone, "REPLAYGAIN_ALBUM_PEAK"), single, 0.001);
  }
}

// The album gain of every output in `folder` with `extension`, by file name ("" when it has none).
std::map<std::string, std::string> AlbumGains(const fs::path& folder,
                                              const std::string& extension) {
  std::map<std::string, std::string> gains;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != extension) continue;
    const TagFields tags = test::OutputTagsByFfmpeg(test::DecodeFile(entry.path()).tags);
    const auto found = tags.find("REPLAYGAIN_ALBUM_GAIN");
    gains[entry.path().filename()] = found == tags.end() ? "" : found->second;
  }
  return gains;
}

TEST(ReplayGain, AnAlbumGainCoversEverySourceOfItsFolderOrIsLeftOutWithAWarning) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "src");
  std::vector<std::string> sources;
  for (int i = 0; i < 4; ++i) {
    sources.push_back(dir / ("src/" + std::to_string(i) + ".wav"));
    WriteProgramme(sources.back(), -6 - 5 * i, 22050);
  }
  const std::string whole = std::to_string(-18 - FfmpegLoudness(sources));

  // The whole folder: every output has the album's gain.
  test::CliResult run = test::RunCli(
      {"--quiet", "-f", "ogg", "--replaygain", "album", "-r", dir / "src", "-o", dir / "out"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& [name, gain] : AlbumGains(dir.path() / "out", ".ogg")) {
    EXPECT_NEAR(std::stod(gain), std::stod(whole), 0.1) << name;
  }

  // --resume converts one file of four: no album gain for it (the others keep theirs), and one
  // warning that says why.
  fs::remove(dir.path() / "out/2.ogg");
  run = test::RunCli(
      {"-f", "ogg", "--replaygain", "album", "--resume", "-r", dir / "src", "-o", dir / "out"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test::CountOf(run.err, "no album gain"), 1u) << run.err;
  EXPECT_TRUE(Contains(run.err, "only 1 of its 4 sources")) << run.err;
  std::map<std::string, std::string> gains = AlbumGains(dir.path() / "out", ".ogg");
  EXPECT_EQ(gains["2.ogg"], "");
  EXPECT_EQ(gains["0.ogg"], gains["3.ogg"]);
  EXPECT_NEAR(std::stod(gains["0.ogg"]), std::stod(whole), 0.1);

  // Shards: each converts part of the folder, so neither writes an album gain.
  for (const char* shard : {"0/2", "1/2"}) {
    run = test::RunCli({"-f", "ogg", "--replaygain", "album", "--shard", shard, "-r", dir / "src",
                        "-o", dir / "shards"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::CountOf(run.err, "no album gain"), 1u) << shard << ": " << run.err;
  }
  gains = AlbumGains(dir.path() / "shards", ".ogg");
  EXPECT_EQ(gains.size(), 4u);
  for (const auto& [name, gain] : gains) EXPECT_EQ(gain, "") << name;

  // A source of the folder that is refused: the others get no album gain either.
  std::ofstream(dir / "src/bad.wav") << "not a wave file";
  run = test::RunCli(
      {"-f", "ogg", "--replaygain", "album", "-r", dir / "src", "-o", dir / "refused"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(test::CountOf(run.err, "no album gain"), 1u) << run.err;
  for (const auto& [name, gain] : AlbumGains(dir.path() / "refused", ".ogg")) {
    EXPECT_EQ(gain, "") << name;
  }
}

TEST(ReplayGain, TheAlbumGainGoesToTheFileActuallyPlacedAndThroughLinks) {
  test::TempDir dir;
  const std::vector<std::string> sources = {dir / "x.wav", dir / "y.wav"};
  WriteProgramme(sources[0], -8, 22050);
  WriteProgramme(sources[1], -20, 22050);
  const double expected = -18 - FfmpegLoudness(sources);

  // An existing x.mp3 is kept: the album gain goes into "x (2).mp3".
  fs::create_directories(dir.path() / "out");
  std::ofstream(dir / "out/x.mp3") << "keep me";
  test::CliResult run = test::RunCli({"--quiet", "--on-exist", "number", "--replaygain", "album",
                                      "-o", dir / "out", sources[0], sources[1]});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test::ReadFileBytes(dir / "out/x.mp3"), "keep me");
  for (const char* name : {"out/x (2).mp3", "out/y.mp3"}) {
    const TagFields tags = test::OutputTagsByFfmpeg(test::DecodeFile(dir / name).tags);
    EXPECT_NEAR(Number(tags, "REPLAYGAIN_ALBUM_GAIN"), expected, 0.1) << name;
  }

  // Outputs that are a link to a file elsewhere: the link stays, its target gets the album gain.
  fs::create_directories(dir.path() / "linked");
  fs::create_directories(dir.path() / "keep");
  std::ofstream(dir / "keep/x.ogg") << "old";
  fs::create_symlink(dir / "keep/x.ogg", dir / "linked/x.ogg");
  run = test::RunCli({"--quiet", "-f", "ogg", "--replaygain", "album", "-o", dir / "linked",
                      sources[0], sources[1]});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(dir / "linked/x.ogg"));
  const TagFields tags = test::OutputTagsByFfmpeg(test::DecodeFile(dir / "keep/x.ogg").tags);
  EXPECT_NEAR(Number(tags, "REPLAYGAIN_ALBUM_GAIN"), expected, 0.1);
  for (const auto& entry : fs::directory_iterator(dir.path() / "keep")) {
    EXPECT_EQ(entry.path().filename(), "x.ogg");  // no copy left beside it
  }
}

TEST(Tags, AnOutputWithOtherHardLinksIsTaggedAsOneFile) {
  test::TempDir dir;
  test::WriteToneWav(dir / "t1.wav", 44100, 2, 16, 1.0);
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.option);
    const std::string name = std::string("t1") + format.extension;
    const fs::path out = dir.path() / format.option, keep = dir.path() / "keep";
    fs::create_directories(out);
    fs::create_directories(keep);
    std::ofstream(keep / name) << "old";
    fs::create_hard_link(keep / name, out / name);
    const test::CliResult run =
        test::RunCli({"--quiet", "-f", format.option, "--tag", "TITLE=Linked", "--replaygain",
                      "track", "-o", out, dir / "t1.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::equivalent(keep / name, out / name));
    EXPECT_EQ(fs::hard_link_count(keep / name), 2u);
    const test::DecodedAudio decoded = test::DecodeFile(keep / name);
    ExpectTone(decoded, format);
    const TagFields tags = test::OutputTagsByFfmpeg(decoded.tags);
    EXPECT_EQ(CopiedFields(tags), (TagFields{{"TITLE", "Linked"}}));
    EXPECT_EQ(tags.count("REPLAYGAIN_TRACK_GAIN"), 1u);
  }
}

TEST(ReplayGain, AFailedAlbumGainWriteFailsThatFileUnderItsOwnName) {
  test::TempDir dir;
  const std::string shortSource = dir / "short.wav", longSource = dir / "long.wav";
  test::WriteToneWav(shortSource, 44100, 2, 16, 1.0);
  test::WriteToneWav(longSource, 44100, 2, 16, 2.0);
  // Sizes without a limit: the long output with its album gain must not fit, the rest must.
  ASSERT_EQ(test::RunCli({"--quiet", "-f", "ogg", "--replaygain", "album", "-o", dir / "free",
                          shortSource, longSource})
                .status,
            0);
  const auto fullLong = fs::file_size(dir / "free/long.ogg");
  ASSERT_LT(fs::file_size(dir / "free/short.ogg"), fullLong - 1);

  test::CliLimits limits;
  limits.fileSize = fullLong - 1;
  const std::string report = dir / "report.jsonl";
  const test::CliResult run = test::RunCli({"-f", "ogg", "--replaygain", "album", "--report",
                                            report, "-o", dir / "out", shortSource, longSource},
                                           limits);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, longSource + ": Error: Could not write the album gain to '" +
                                    (dir / "out/long.ogg") + "'"))
      << run.err;
  EXPECT_FALSE(Contains(run.err, shortSource + ": Error")) << run.err;
  EXPECT_TRUE(Contains(run.err, "1 of 2 files converted")) << run.err;
  // Each source's own line says what became of it.
  std::istringstream lines(test::ReadFileBytes(report));
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    if (Contains(line, "long.wav")) {
      ++seen;
      EXPECT_TRUE(Contains(line, "\"status\":\"failed\"")) << line;
      EXPECT_TRUE(Contains(line, "album gain")) << line;
    } else if (Contains(line, "short.wav")) {
      ++seen;
      EXPECT_TRUE(Contains(line, "\"status\":\"converted\"")) << line;
      EXPECT_FALSE(Contains(line, "album gain")) << line;
    }
  }
  EXPECT_EQ(seen, 2);
  // The short file has its album gain; nothing half-written was put in place or left behind.
  EXPECT_EQ(
      AlbumGains(dir.path() / "out", ".ogg"),
      (std::map<std::string, std::string>{
          {"long.ogg", ""}, {"short.ogg", AlbumGains(dir.path() / "free", ".ogg")["short.ogg"]}}));
  for (const auto& entry : fs::directory_iterator(dir.path() / "out")) {
    EXPECT_EQ(entry.path().extension(), ".ogg") << entry.path();
  }
}

TEST(Tags, CraftedTagDataCostsNoMoreThanWhatIsCopied) {
  test::TempDir dir;
  // Half a million empty chunks before the tags, and a 24 MiB comment.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks(500000, {"junk", {}});
  chunks.push_back(
      {"LIST", test::InfoList({{"INAM", "Found"}, {"ICMT", std::string(24 << 20, 'c')}})});
  test::WriteToneWavWithChunks(dir / "crafted.wav", chunks);
  const test::CliResult plain =
      test::RunCli({"--no-tags", "-f", "ogg", "-o", dir / "plain", dir / "crafted.wav"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const test::CliResult tagged =
      test::RunCli({"-f", "ogg", "-o", dir / "tagged", dir / "crafted.wav"});
  ASSERT_EQ(tagged.status, 0) << tagged.err;
  // About 1 MiB of comment is copied (and held a few times on its way): nowhere near the 24 MiB.
  EXPECT_LT(tagged.maxRssKiB, plain.maxRssKiB + 16 * 1024)
      << "tagged " << tagged.maxRssKiB << " KiB, without tags " << plain.maxRssKiB << " KiB";
  EXPECT_TRUE(Contains(tagged.err, "crafted.wav: Warning: tag values longer than 1 MiB"))
      << tagged.err;
  const test::DecodedAudio out = test::DecodeFile(dir / "tagged/crafted.ogg");
  ExpectTone(out, kFormats[2]);
  const TagFields tags = test::OutputTagsByFfmpeg(out.tags);
  EXPECT_EQ(tags.at("TITLE"), "Found");
  EXPECT_EQ(tags.at("COMMENT"), std::string(1 << 20, 'c'));
}

// ---- Failures ---------------------------------------------------------------------------------

TEST(Tags, AFailedTagWriteNamesTheFileCountsItFailedAndLeavesNoOutput) {
  test::TempDir dir;
  const std::string long_text(3000, 'x');  // more than any padding a writer keeps
  test::WriteToneWavWithChunks(dir / "in.wav",
                               {{"LIST", test::InfoList({{"INAM", "Title " + long_text}})}});
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.option);
    const std::string output = dir / (std::string("in") + format.extension);
    // The encoder's output alone fits the limit; the tagged file does not.
    ASSERT_EQ(test::RunCli({"--quiet", "--no-tags", "-f", format.option, dir / "in.wav"}).status,
              0);
    const auto untagged = fs::file_size(output);
    fs::remove(output);
    test::CliLimits limits;
    limits.fileSize = untagged;
    const test::CliResult run = test::RunCli({"-f", format.option, dir / "in.wav"}, limits);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, "Could not write the tags of '" + output + "'")) << run.err;
    EXPECT_TRUE(Contains(run.err, "0 of 1 files converted")) << run.err;
    // The command line's outputs are whole (tags included) or absent: nothing stands under the
    // output's name, and no temporary file is left.
    EXPECT_FALSE(fs::exists(output));
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(Contains(entry.path().filename().string(), ".tags-")) << entry.path();
    EXPECT_FALSE(Contains(entry.path().filename().string(), "partial")) << entry.path();
  }
}

}  // namespace
}  // namespace sonnetrix
