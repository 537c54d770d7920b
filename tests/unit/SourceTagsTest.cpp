// Reading a source's tags: every container, INFO texts of either encoding, the broadcast extension,
// text that is not UTF-8, and crafted tags read within bounds.
#include <gtest/gtest.h>

#include <vector>

#include "support/TagFixtures.h"
#include "support/WavFixture.h"
#include "tags/FileTagger.h"
#include "tags/SourceTags.h"

namespace sonnetrix {
namespace {

TEST(SourceTags, UndeclaredTextIsUtf8WhenValidElseWindows1252) {
  struct Case {
    std::string bytes, expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"Caf\xC3\xA9 \xF0\x9F\x8E\xB5", "Café 🎵"},    // valid UTF-8 stays
      {"Caf\xE9", "Café"},                           // Latin-1 range
      {"\x80 \x93x\x94 \x9F", "€ “x” Ÿ"},            // the 0x80..0x9F block
      {"\xC3\xA9\xE9", "Ã©é"},                       // one invalid byte: all 1252
      {"\xC0\xAF", "À¯"},                            // overlong form is not UTF-8
      {"\xED\xA0\x80", "í\xC2\xA0€"},                // nor is a surrogate
      {std::string("title\0garbage", 13), "title"},  // stops at NUL
      {"padded  \r\n", "padded"},
  };
  for (const Case& c : cases) EXPECT_EQ(UndeclaredTextToUtf8(c.bytes), c.expected) << c.bytes;
}

TEST(SourceTags, EveryKindOfSourceGivesItsFields) {
  test::TempDir dir;
  for (const test::TaggedSource& source : test::TaggedSources()) {
    SCOPED_TRACE(source.name);
    const std::string path = dir / (source.name + (source.name == "aiff-id3"        ? ".aiff"
                                                   : source.name == "flac-comments" ? ".flac"
                                                                                    : ".wav"));
    std::string error;
    ASSERT_TRUE(test::WriteTaggedSource(source, path, error)) << error;
    EXPECT_EQ(ReadSourceTags(path), source.expected);
  }
}

TEST(SourceTags, BextFillsOnlyWhatInfoLacksAndBrokenFilesHaveNoTags) {
  test::TempDir dir;
  test::WriteToneWavWithChunks(dir / "both.wav",
                               {{"bext", test::BextBody("bext description", "2001-02-03")},
                                {"LIST", test::InfoList({{"ICMT", "info comment"}})}});
  EXPECT_EQ(ReadSourceTags(dir / "both.wav"),
            (TagFields{{"COMMENT", "info comment"}, {"DATE", "2001-02-03"}}));

  // A bext chunk cut short, an INFO list whose entry overruns it, a file that is not audio.
  test::RiffBuilder cut;
  cut.Preamble().Fmt(1, 1, 8000, 16).Chunk("bext", {'s', 'h', 'o', 'r', 't'});
  cut.Save(dir / "cut.wav");
  test::RiffBuilder overrun;
  overrun.Preamble().Fmt(1, 1, 8000, 16).Raw("LIST").U32(16).Raw("INFO").Raw("INAM").U32(400);
  overrun.Raw("abcd");
  overrun.Save(dir / "overrun.wav");
  test::RiffBuilder text;
  text.Raw("just some text, no audio at all");
  text.Save(dir / "text.wav");
  EXPECT_EQ(ReadSourceTags(dir / "cut.wav"), (TagFields{{"COMMENT", "short"}}));
  for (const char* name : {"overrun.wav", "text.wav", "missing.wav"}) {
    EXPECT_TRUE(ReadSourceTags(dir / name).empty()) << name;
  }
}

TEST(SourceTags, CraftedTagsAreReadWithinBounds) {
  test::TempDir dir;
  const std::size_t MiB = 1 << 20;
  // Many chunks before the tags, a picture before the title, values longer than the cap.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks(200000, {"junk", {}});
  chunks.push_back({"id3 ", test::Id3v23Tag({{"APIC", test::Id3Picture(5 * MiB)},
                                             {"TIT2", test::Id3Text("After the picture")},
                                             {"COMM", test::Id3Comment(std::string(2 * MiB, 'c'))},
                                             {"TALB", test::Id3Text("Album")}})});
  chunks.push_back({"LIST", test::InfoList({{"ICMT", "info comment"},
                                            {"IART", "\xE9" + std::string(3 * MiB, 'x')},
                                            {"IGNR", "Folk"}})});
  test::WriteToneWavWithChunks(dir / "crafted.wav", chunks, 8000, 0.1);
  std::string warning;
  TagFields read = ReadSourceTags(dir / "crafted.wav", &warning);
  EXPECT_EQ(read["TITLE"], "After the picture");
  EXPECT_EQ(read["ALBUM"], "Album");
  EXPECT_EQ(read["GENRE"], "Folk");
  // The over-long ID3 comment is left out (the INFO one stands in); the INFO artist is cut.
  EXPECT_EQ(read["COMMENT"], "info comment");
  EXPECT_LE(read["ARTIST"].size(), MiB);
  EXPECT_GT(read["ARTIST"].size(), MiB - 4);
  EXPECT_TRUE(read["ARTIST"].starts_with("éxxx"));  // from Windows-1252
  EXPECT_TRUE(warning.find("1 MiB") != std::string::npos) << warning;

  // Nothing over the cap: no warning.
  test::WriteToneWavWithChunks(dir / "plain.wav", {{"LIST", test::InfoList({{"INAM", "x"}})}});
  warning.clear();
  EXPECT_EQ(ReadSourceTags(dir / "plain.wav", &warning), (TagFields{{"TITLE", "x"}}));
  EXPECT_EQ(warning, "");
}

TEST(SourceTags, FlacCommentsThatAreNotUtf8AreKeptAsWindows1252) {
  test::TempDir dir;
  const auto metadata = test::FlacMetadata(
      {{6, std::string(100000, 'p')},  // a picture block, skipped
       {4, test::VorbisCommentBlock({"title=a\xFFz", "ARTIST=Dvo\xC5\x99\xC3\xA1k",
                                     "COMMENT=\x93quoted\x94", "MOOD=calm"})}});
  test::RiffBuilder().Raw(metadata).Save(dir / "bad.flac");
  EXPECT_EQ(ReadSourceTags(dir / "bad.flac"),
            (TagFields{{"TITLE", "aÿz"}, {"ARTIST", "Dvořák"}, {"COMMENT", "“quoted”"}}));
}

TEST(TagKeys, UserKeysMapToTheCopiedFields) {
  EXPECT_EQ(CanonicalTagKey("title"), "TITLE");
  EXPECT_EQ(CanonicalTagKey("Track"), "TRACKNUMBER");
  EXPECT_EQ(CanonicalTagKey("year"), "DATE");
  EXPECT_EQ(CanonicalTagKey("REPLAYGAIN_TRACK_GAIN"), "");
  EXPECT_EQ(CanonicalTagKey(""), "");
}

}  // namespace
}  // namespace sonnetrix
